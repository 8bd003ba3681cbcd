#!/usr/bin/env python3
"""Merges the JUnit reports of a suite's shards into one report.

usage: merge_junit.py OUT REPORT...

Each REPORT is what one runner wrote (`boardsim check --shard K/N --junit
FILE`, with or without --image). Test suites of the same name become one
suite holding all their test cases, in the order the reports are given; the
totals are counted again. A test case (class name and name) that two reports
both hold is refused: shards that overlap would count a board twice. Needs
junitparser (Debian's python3-junitparser).
"""
import sys

from junitparser import JUnitXml, TestSuite


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out, reports = argv[1], argv[2:]
    merged = {}  # suite name -> TestSuite, in the order first seen
    seen = {}  # (suite, class name, name) -> report that held it
    for report in reports:
        try:
            xml = JUnitXml.fromfile(report)
        except Exception as error:  # junitparser raises lxml's or ElementTree's errors
            print(f"merge_junit.py: {report}: not a JUnit report: {error}", file=sys.stderr)
            return 1
        suites = [xml] if isinstance(xml, TestSuite) else list(xml)
        for suite in suites:
            target = merged.setdefault(suite.name, TestSuite(suite.name))
            for case in suite:
                key = (suite.name, case.classname, case.name)
                if key in seen:
                    print(f"merge_junit.py: {case.name} ({suite.name}) is in both {seen[key]} and {report}",
                          file=sys.stderr)
                    return 1
                seen[key] = report
                case._elem.tail = None  # the shard's own indentation
                target.add_testcase(case)
    result = JUnitXml()
    for suite in merged.values():
        suite.update_statistics()
        result.add_testsuite(suite)
    result.update_statistics()
    result.write(out, pretty=True)
    total = sum(suite.tests for suite in merged.values())
    failed = sum(suite.failures + suite.errors for suite in merged.values())
    print(f"{out}: {len(reports)} reports, {len(merged)} suites, {total} test cases, {failed} failed or in error")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
