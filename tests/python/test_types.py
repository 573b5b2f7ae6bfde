"""The stubs against the modules as built, and the package's own code, the
README's examples and the bench client checked by mypy with them.

mypy's stubtest finds a name missing on either side, but it cannot read a
pybind11 function's arguments (they have no __text_signature__); pybind11
writes them, from the binding itself, as the first line of each docstring,
so those lines are held to the stubs here: names, order, keyword-only
arguments and default values."""
import ast
import importlib
import os
import subprocess
import sys

import pytest

from conftest import HERE

ROOT = os.path.join(HERE, "..", "..")
MODULES = ["ombrel_dictra._native", "ombrel_dictra._audio"]


def mypy(*args, **env):
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, *args],
                         env=dict(os.environ, **env), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_arguments(function):
    """[(name, keyword_only, default or None)] from pybind11's signature line."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    out, keyword_only = [], False
    for part in split_top_level(inside):
        if part == "*":
            keyword_only = True
            continue
        name = part.split(":")[0].strip()
        default = part.split(" = ", 1)[1] if " = " in part else None
        if name != "self":
            out.append((name, keyword_only, None if default is None else ast.literal_eval(default)))
    return out


def stub_arguments(node):
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = [(arg.arg, False, d) for arg, d in zip(positional, defaults) if arg.arg != "self"]
    out += [(arg.arg, True, d) for arg, d in zip(a.kwonlyargs, a.kw_defaults)]
    return [(name, kw, None if d is None else ast.literal_eval(d)) for name, kw, d in out]


def stub_functions(module_name):
    """{(class or None, name): FunctionDef} of a module's stub."""
    path = os.path.join(os.path.dirname(importlib.import_module("ombrel_dictra").__file__),
                        module_name.rsplit(".", 1)[1] + ".pyi")
    with open(path) as f:
        tree = ast.parse(f.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[(None, node.name)] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[(node.name, item.name)] = item
    return found


@pytest.mark.parametrize("module_name", MODULES)
def test_every_stubbed_call_has_the_modules_arguments(module_name):
    module = importlib.import_module(module_name)
    checked = 0
    for (owner, name), node in stub_functions(module_name).items():
        target = getattr(getattr(module, owner), name) if owner else getattr(module, name)
        decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        where = "%s.%s" % (owner, name) if owner else name
        if "property" in decorators:
            assert isinstance(getattr(module, owner).__dict__[name], property), where
            continue
        if not (target.__doc__ or "").startswith(name + "("):
            continue  # not a pybind11 function (a default __init__, __copy__ of object, ...)
        assert stub_arguments(node) == runtime_arguments(target), where
        checked += 1
    assert checked >= 10


def test_stubtest_finds_no_name_missing_on_either_side():
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist",
                          os.path.join(HERE, "stubtest_allowlist.txt"), *MODULES],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_package_and_its_examples_type_check():
    package = os.environ["PYTHONPATH"].split(os.pathsep)[0]
    mypy("-p", "ombrel_dictra", MYPYPATH=package)
    examples = os.path.join(ROOT, "python", "examples")
    mypy(*[os.path.join(examples, name) for name in sorted(os.listdir(examples))],
         os.path.join(ROOT, "bench", "py_bindings_client.py"))
