#!/usr/bin/python3
"""Validates search documents against the document schema, one per line.

Usage: validate_documents.py SCHEMA

Prints "ready" once the schema is loaded and checked against its meta-schema (or "fatal: ..."
and exits with status 1), then reads documents from standard input, one per line, and answers
each with one line: "ok", or "invalid: " and the reasons. Ends at the end of its input.
Needs Debian's python3-jsonschema (run it with /usr/bin/python3).
"""
import json
import sys


def answer(text):
    sys.stdout.write(text.replace("\n", " ") + "\n")
    sys.stdout.flush()


def strict_object(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("duplicate key " + json.dumps(key))
        seen[key] = value
    return seen


def reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def main():
    if len(sys.argv) != 2:
        answer("fatal: usage: validate_documents.py SCHEMA")
        return 1
    try:
        import jsonschema
    except ImportError as error:
        answer("fatal: python3-jsonschema is not installed for " + sys.executable + ": " + str(error))
        return 1
    try:
        with open(sys.argv[1], "rb") as schema_file:
            schema = json.loads(schema_file.read().decode("utf-8"), object_pairs_hook=strict_object)
        jsonschema.Draft202012Validator.check_schema(schema)
        validator = jsonschema.Draft202012Validator(schema)
    except Exception as error:  # any failure to load the schema ends the validator
        answer("fatal: schema " + sys.argv[1] + ": " + str(error))
        return 1
    answer("ready")
    for raw in sys.stdin.buffer:
        line = raw[:-1] if raw.endswith(b"\n") else raw
        try:
            document = json.loads(line.decode("utf-8"), object_pairs_hook=strict_object,
                                  parse_constant=reject_constant)
        except (UnicodeDecodeError, ValueError) as error:
            answer("invalid: not a JSON text: " + str(error))
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        if not errors:
            answer("ok")
            continue
        reasons = []
        for error in errors[:5]:
            where = "/".join(str(part) for part in error.absolute_path) or "(document)"
            reasons.append(where + ": " + error.message[:300])
        answer("invalid: " + "; ".join(reasons))
    return 0


if __name__ == "__main__":
    sys.exit(main())
