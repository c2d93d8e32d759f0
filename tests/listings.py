"""Listings for the tests that run the programs: the bytes a list of pairs
makes, and a whole-listing comparison whose failure names the line counts and
the first line that differs, not a diff of the whole text.
"""

import re


def listing_of(pairs):
    """The listing the programs print for (source, result) pairs: 16-byte CR LF lines."""
    return b"".join(b"0x%04X, 0x%04X\r\n" % pair for pair in pairs)


def lines_of(listing):
    """The lines of a listing, each with its own ending."""
    return [line for line in re.split(rb"(?<=\n)", listing) if line]


def assert_same_listing(test, actual, expected):
    if actual == expected:
        return
    actual_lines, expected_lines = lines_of(actual), lines_of(expected)
    number = next((number for number, (line, wanted) in enumerate(zip(actual_lines, expected_lines))
                   if line != wanted), min(len(actual_lines), len(expected_lines)))

    def line_at(lines):
        return repr(lines[number]) if number < len(lines) else "the end"

    test.fail(f"{len(actual_lines)} lines, expected {len(expected_lines)}; line {number + 1} is "
              f"{line_at(actual_lines)}, expected {line_at(expected_lines)}")
