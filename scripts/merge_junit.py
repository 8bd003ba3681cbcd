#!/usr/bin/env python3
"""Merges the JUnit reports of a suite's shards into one report.

usage: merge_junit.py OUT REPORT...

Each REPORT is what one runner wrote (`boardsim check --shard K/N --junit
FILE`, with or without --image). Test suites of the same name become one
suite holding all their test cases, in the order the reports are given; the
totals are counted again, per test case as JUnit counts them: a test case
with an <error> is one error, one with <failure> elements (one per
expectation that did not hold) is one failure however many it holds. A test
case (class name and name) that two reports both hold is refused: shards that
overlap would count a board twice. Needs only Python's standard library.
"""
import sys
import xml.etree.ElementTree as ET


class NotJunit(Exception):
    pass


def suites_of(report):
    """The <testsuite> elements of a report file."""
    try:
        root = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as error:
        raise NotJunit(str(error)) from None
    if root.tag == "testsuite":
        return [root]
    if root.tag == "testsuites":
        return root.findall("testsuite")
    raise NotJunit(f"its root element is <{root.tag}>, not <testsuites> or <testsuite>")


def count(suite):
    """Sets a suite's totals from its test cases; returns (tests, failures, errors, skipped)."""
    tests = failures = errors = skipped = 0
    for case in suite.findall("testcase"):
        tests += 1
        if case.find("error") is not None:
            errors += 1
        elif case.find("failure") is not None:
            failures += 1
        elif case.find("skipped") is not None:
            skipped += 1
    totals = {"tests": tests, "failures": failures, "errors": errors, "skipped": skipped}
    for name, value in totals.items():
        suite.set(name, str(value))
    return tests, failures, errors, skipped


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out, reports = argv[1], argv[2:]
    merged = {}  # suite name -> merged <testsuite>, in the order first seen
    seen = {}  # (suite, class name, name) -> report that held it
    for report in reports:
        try:
            suites = suites_of(report)
        except NotJunit as error:
            print(f"merge_junit.py: {report}: not a JUnit report: {error}", file=sys.stderr)
            return 1
        for suite in suites:
            name = suite.get("name", "")
            target = merged.get(name)
            if target is None:
                target = merged[name] = ET.Element("testsuite", {"name": name})
            for case in suite.findall("testcase"):
                key = (name, case.get("classname", ""), case.get("name", ""))
                if key in seen:
                    print(f"merge_junit.py: {key[2]} ({name}) is in both {seen[key]} and {report}", file=sys.stderr)
                    return 1
                seen[key] = report
                target.append(case)
    result = ET.Element("testsuites")
    if len(merged) == 1:
        result.set("name", next(iter(merged)))
    totals = [0, 0, 0]
    for suite in merged.values():
        tests, failures, errors, _ = count(suite)
        totals = [totals[0] + tests, totals[1] + failures, totals[2] + errors]
        result.append(suite)
    for name, value in zip(("tests", "failures", "errors"), totals):
        result.set(name, str(value))
    tree = ET.ElementTree(result)
    ET.indent(tree, space="  ")
    tree.write(out, encoding="UTF-8", xml_declaration=True)
    with open(out, "a", encoding="utf-8") as f:
        f.write("\n")
    print(f"{out}: {len(reports)} reports, {len(merged)} suites, {totals[0]} test cases, "
          f"{totals[1] + totals[2]} failed or in error")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
