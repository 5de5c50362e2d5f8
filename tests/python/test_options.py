"""The three front ends take one set of options: the command-line tool, the Python module and the
plug-ins report the library's table (reg/registration/options_table.h) alike, each takes every option
the table gives it under the table's spelling and default, and each refuses a value out of range
with the table's message, while a value at the edge of the range passes."""

import inspect
import json
import os
import subprocess

import numpy as np
import pytest

import globreg
from conftest import program

# What each front end keeps for itself, outside the table.
CLI_OWN = {"--json", "--output", "-q", "--quiet", "--list-options", "--version", "-h", "--help"}
PYTHON_OWN = {"source", "target", "progress", "warn", "initial"}
# Python's spelling of a default: None stands for 0 where 0 means "the default" or "all".
PYTHON_DEFAULTS = {"true": {True}, "false": {False}, "0": {0, None}, None: {None}}

P = np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0], [0, 0, 3], [1, 1, 1]], dtype=float)


@pytest.fixture(scope="module")
def cli():
    return program("GLOBREG_CLI")


@pytest.fixture(scope="module")
def octave():
    return program("REG_OCTAVE_CLI"), program("REG_OCTAVE_MEX_DIR")


@pytest.fixture(scope="module")
def table(cli):
    """The CLI's report, the table as the CLI reads it."""
    done = subprocess.run([cli, "--list-options"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {o["name"]: o for o in json.loads(done.stdout)}


def run_octave(octave, lines):
    binary, mex_dir = octave
    done = subprocess.run([binary, "--no-gui", "--norc", "--quiet", "--no-window-system", "--eval",
                           f"addpath('{mex_dir}'); " + " ".join(lines)],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "OCTAVE_HISTFILE": "/dev/null"})
    assert done.returncode == 0, done.stderr
    return [l.split("|") for l in done.stdout.splitlines() if "|" in l]


def bound(v):
    return "none" if v is None else repr(float(v))


def plugin_reports(octave):
    """Each plug-in's answer to plugin('options'), one row per entry."""
    rows = {}
    for plugin in ("spinfit", "posefit"):
        rows[plugin] = {
            r[1]: r for r in run_octave(octave, [
                f"t = {plugin}('options');",
                "for k = 1:numel(t), e = t(k);",
                "lo = 'none'; hi = 'none';",
                "if ~isempty(e.min), lo = sprintf('%.17g', e.min); hi = sprintf('%.17g', e.max); end;",
                "printf('%s|%s|%s|%s|%s|%s|%s|%d\\n', e.name, e.field, e.kind, e.default, lo, hi, "
                "e.requirement, e.argument); end"])}
    return rows


def test_every_front_end_reports_the_same_table(table, octave):
    python = {o["name"]: o for o in globreg.options()}
    assert {n for n, o in table.items()} == {n for n, o in python.items() if "cli" in o["front_ends"]}
    for name, o in python.items():
        if name in table:
            assert table[name] == o, name
    plugin_names = {n for n, o in python.items()
                    if {"plugin_field", "plugin_argument"} & set(o["front_ends"])}
    for plugin, rows in plugin_reports(octave).items():
        assert {r[0] for r in rows.values()} == plugin_names, plugin
        for field, (name, _, kind, default, lo, hi, requirement, argument) in rows.items():
            o = python[name]
            assert (field, kind, default or None, requirement) == (
                o["field"], o["kind"], o["plugin_default"], o["requirement"]), (plugin, name)
            if o["min"] is not None:
                assert (float(lo), float(hi) if hi != "Inf" else None) == (
                    o["min"], o["max"]), (plugin, name)
            assert argument == ("0" if "plugin_field" in o["front_ends"] else "1"), (plugin, name)


def test_python_keywords_are_the_table(table):
    """register() takes every option of the table meant for Python, under its name and with its
    default, and no other keyword of the searches."""
    python = {o["name"]: o for o in globreg.options() if "python" in o["front_ends"]}
    parameters = inspect.signature(globreg.register).parameters
    assert set(parameters) - PYTHON_OWN == set(python)
    for name, o in python.items():
        default = parameters[name].default
        text = o["default"]
        spelled = PYTHON_DEFAULTS.get(text) or {text, float(text) if text[0].isdigit() else text}
        assert default in spelled, (name, default)
    # The searches alone take the table's search options, with the same defaults, except where
    # the plug-ins' default differs (the time limit: a search alone runs until proven, as there).
    for function in (globreg.fit_rotation, globreg.fit_pose):
        for name, p in inspect.signature(function).parameters.items():
            if name in python and p.default is not p.empty:  # th is required there
                o = python[name]
                if o["plugin_default"] != o["default"]:
                    assert p.default in PYTHON_DEFAULTS[o["plugin_default"]], (function.__name__, name)
                else:
                    assert p.default == parameters[name].default, (function.__name__, name)


def test_cli_help_lists_the_table(cli, table):
    done = subprocess.run([cli, "--help"], capture_output=True, text=True, timeout=60)
    words = {w.rstrip(",") for line in done.stdout.splitlines() for w in line.split()[:3]}
    flags = {w for w in words if w.startswith("-") and len(w) > 1}
    for o in table.values():
        assert o["flag"] in flags and " ".join(o["help"].split()[:3]) in done.stdout, o["name"]
    spelled = {o["flag"] for o in table.values()} | {"--local", "-v", "--center"}
    assert flags - spelled == CLI_OWN


def probes(o):
    """(value, accepted) pairs at and beyond the edges of an option's numeric range."""
    lo, hi, kind = o["min"], o["max"], o["kind"]
    cases = [(lo, False)] if o["min_excluded"] else [(lo, True), (lo - 1, False)]
    if kind == "int":
        cases += [(hi, True), (hi + 1, False)] if hi < 1e6 else []
        return [(int(v), ok) for v, ok in cases]
    return cases + [(float("nan"), False)] * (kind != "double")


NUMERIC = ("int", "double", "seconds", "bytes", "voxel")


def python_message(name, value):
    kwargs = {"th": 0.5, name: value}
    if name == "th_frac":
        kwargs["th"] = None
    try:
        # No search: the options are checked all the same.
        globreg.register(P, P, search=False, refine="none", warn=False, **kwargs)
    except ValueError as e:
        return str(e)
    return None


def test_out_of_range_values_get_the_tables_message_everywhere(cli, table, octave):
    python = {o["name"]: o for o in globreg.options()}
    plugin_lines, plugin_cases = [], []
    for name, o in python.items():
        if o["kind"] not in NUMERIC:
            continue
        expected = f"must be {o['requirement']}"
        for value, accepted in probes(o):
            case = f"{name}={value!r}"
            if o["kind"] == "bytes" and not np.isnan(value):
                value = int(value)  # Python takes a byte count as an integer
            if not (o["kind"] == "bytes" and isinstance(value, float)):
                message = python_message(name, value)
                assert (message is None) == accepted, (case, message)
                if not accepted:
                    assert message.startswith(f"{name} {expected}, got "), (case, message)
            if "cli" in o["front_ends"] and not np.isnan(value):
                th = [] if name in ("th", "th_frac") else ["--th", "0.5"]
                done = subprocess.run([cli, o["flag"], str(value), *th, "a", "b"],
                                      capture_output=True, text=True, timeout=60)
                shown = f"{o['flag']} {expected}, got '{value}'"
                assert done.returncode == 2 and (shown in done.stderr) != accepted, (
                    case, done.stderr)
                if accepted:  # the tool goes on to read the files, which do not exist
                    assert "a: cannot open the file" in done.stderr, (case, done.stderr)
            if "plugin_field" in o["front_ends"]:
                octave_value = {"inf": "Inf", "nan": "NaN"}.get(repr(value), repr(value))
                plugin_lines.append(
                    f"try, [q, R] = spinfit(X, X, 0.5, 0, 0, 1, struct('{o['field']}', {octave_value})); "
                    f"printf('{len(plugin_cases)}|ok\\n'); catch e, "
                    f"printf('{len(plugin_cases)}|%s\\n', e.message); end;")
                plugin_cases.append((case, accepted, f"spinfit: Invalid input. Option {o['field']} {expected}."))
    assert plugin_cases
    points = "; ".join(" ".join(map(repr, row)) for row in P.T)
    rows = run_octave(octave, [f"X = [{points}]; warning('off', 'all');"] + plugin_lines)
    assert len(rows) == len(plugin_cases)
    for (index, message), (case, accepted, expected) in zip(rows, plugin_cases):
        assert (message == "ok") == accepted, (case, message)
        if not accepted:
            assert message == expected, (case, message)
