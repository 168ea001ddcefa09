from pathlib import Path

import pytest

from app.services import schemarewind as sr

E = sr.MigrationRollbackError


def script(rev, down="None", extra=""):
    return f'"""Migration {rev}."""\nimport sqlalchemy as sa\n\nrevision = {rev!r}\ndown_revision = {down}\n{extra}'


def versions(folder: Path, scripts: dict) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in scripts.items():
        data = text if isinstance(text, bytes) else text.encode()
        (folder / name).write_bytes(data)
    return folder


def graph(tmp_path, scripts, current="a", head="c"):
    return sr.validate_migration_graph(versions(tmp_path / "versions", scripts), current_revision=current,
                                       target_head=head)


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value)


CHAIN = {"001_a.py": script("a"), "002_b.py": script("b", "'a'"), "003_c.py": script("c", "'b'")}


def test_chain_forward_path_and_at_head(tmp_path):
    report = graph(tmp_path, CHAIN)
    assert report == sr.MigrationGraphReport("a", "c", 3, ("a", "b", "c")) and report.migration_required
    at_head = sr.validate_migration_graph(tmp_path / "versions", current_revision="  c ", target_head="c")
    assert at_head.forward_path == ("c",) and not at_head.migration_required and at_head.current_revision == "c"


def test_diamond_takes_the_lowest_child_first(tmp_path):
    report = graph(tmp_path, {"a.py": script("a"), "c.py": script("c", "'a'"), "b.py": script("b", "'a'"),
                              "d.py": script("d", "('c', 'b')")}, head="d")
    assert report.forward_path == ("a", "b", "d") and report.revision_count == 4


def test_several_roots_and_markers_forms(tmp_path):
    scripts = {
        "r1.py": script("r1", "[]"),
        "r2.py": "revision: str = ' r2 '\ndown_revision: tuple = ()\nbranch_labels = undefined_name\n",
        "m.py": "revision = down_revision = None\nrevision = 'm'\ndown_revision = ['r1', 'r2']\n",
        "n.py": "revision = 'n'; down_revision = 'm'\nif True:\n    revision = 'ignored'\ndef f():\n    down_revision = 1\n",
        "o.py": "(revision, down_revision) = ('x', 'y')\nrevision = 'o'\ndown_revision = 'n'\nrevision: str\n",
    }
    report = graph(tmp_path, scripts, current="r2", head="o")
    assert report.forward_path == ("r2", "m", "n", "o") and report.revision_count == 5


@pytest.mark.parametrize("scripts, code", [
    ({"a.py": script("a"), "b.py": "revision = 'b'\ndown_revision = 'a'\ndef broken(:\n"}, "migration_parse_failed:b.py"),
    ({"a.py": script("a"), "b.py": b"revision = 'b'\ndown_revision = 'a'\n# \xff\n"}, "migration_parse_failed:b.py"),
    ({"a.py": script("a"), "b.py": "revision = make_id()\ndown_revision = 'a'\n"}, "migration_revision_not_literal:b.py"),
    ({"a.py": script("a"), "b.py": "revision = a\ndown_revision = 'a'\n"}, "migration_revision_not_literal:b.py"),
    ({"a.py": script("a"), "b.py": "revision = f'b{1}'\ndown_revision = 'a'\n"}, "migration_revision_not_literal:b.py"),
    ({"a.py": script("a"), "b.py": "down_revision = 'a'\nif True:\n    revision = 'b'\n"}, "invalid_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("b c", "'a'")}, "invalid_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("b/c", "'a'")}, "invalid_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("b", "['a', None]")}, "invalid_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("b", "''")}, "invalid_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("a")}, "duplicate_alembic_revision"),
    ({"a.py": script("a"), "b.py": script("b", "'zz'")}, "missing_alembic_parent:b:zz"),
    ({"a.py": script("a"), "b.py": script("b", "'a'"), "c.py": script("c", "'a'")},
     "target_graph_not_single_expected_head"),
    ({"a.py": script("a"), "b.py": script("b", "'a'")}, "target_head_not_in_graph"),
    ({"a.py": script("a"), "b.py": script("b", "'a'"), "c.py": script("c", "'b'"), "x.py": script("x", "'y'"),
      "y.py": script("y", "'x'")}, "target_alembic_graph_disconnected"),
    ({"a.py": script("a", "'b'"), "b.py": script("b", "'a'"), "c.py": script("c", "'b'")}, "target_alembic_graph_cycle"),
    ({"b.py": script("b"), "c.py": script("c", "'b'")}, "current_revision_not_in_target_graph"),
])
def test_graph_refusals(tmp_path, scripts, code):
    assert refusal(graph, tmp_path, scripts) == code


def test_parse_failure_names_the_file_and_keeps_the_cause(tmp_path):
    with pytest.raises(E) as info:
        graph(tmp_path, {**CHAIN, "004_bad.py": "revision = (\n"})
    assert str(info.value) == "migration_parse_failed:004_bad.py" and isinstance(info.value.__cause__, SyntaxError)
    with pytest.raises(E) as info:
        graph(tmp_path, {"004_bad.py": "revision = sorted([1])\n"})
    assert isinstance(info.value.__cause__, ValueError)


def test_literal_values_and_other_names(tmp_path):
    path = versions(tmp_path / "v", {"x.py": (
        "revision = {'k': (b'x', 1 + 2j, -3, ..., set(), True)}\nrevision: int = 'last' 'one'\n"
        "down_revision = [1.5, None, {1, 2}]\nbranch_labels = compute()\ndepends_on = x.y\n")}) / "x.py"
    assert sr._literal_assignment(path, {"revision", "down_revision"}) == {"revision": "lastone",
                                                                           "down_revision": [1.5, None, {1, 2}]}
    assert sr._literal_assignment(path, {"missing"}) == {}
    forms = versions(tmp_path / "w", {"y.py": "revision = {'k': (b'x', 1 + 2j, -3, ..., set(), True, -1.5 - 2j)}\n"})
    assert sr._literal_assignment(forms / "y.py", ["revision"]) == {"revision": {"k": (b"x", 1 + 2j, -3, ..., set(),
                                                                                       True, -1.5 - 2j)}}
    with pytest.raises(E, match="migration_revision_not_literal:x.py"):
        sr._literal_assignment(path, {"branch_labels"})


@pytest.mark.parametrize("value, out", [(None, ()), ([], ()), ((), ()), ("a", ("a",)), (7, ("7",)),
                                        (["b", " a ", "b"], ("b", "a", "b"))])
def test_normalize_down_revision(value, out):
    assert sr._normalize_down_revision(value) == out


@pytest.mark.parametrize("value", [None, "", 0, False, [], "  ", "a:b"])
def test_normalize_revision_refusals(value):
    assert refusal(sr._normalize_revision, value) == "invalid_alembic_revision"


def test_versions_folder_rules(tmp_path):
    (tmp_path / "file.txt").write_text("x")
    assert refusal(sr.validate_migration_graph, tmp_path / "file.txt", current_revision="a",
                   target_head="a") == "target_alembic_versions_missing"
    missing = tmp_path / "missing"
    assert refusal(sr.validate_migration_graph, missing, current_revision="a", target_head="a") == f"missing_path:{missing}"
    only = versions(tmp_path / "only", {"README": "x", "a.pyc": "x", "a.py.txt": "x"})
    (only / "sub").mkdir()
    (only / "sub" / "a.py").write_text(script("a"))
    assert refusal(sr.validate_migration_graph, only, current_revision="a", target_head="a") == "target_alembic_graph_empty"
    (only / "dir.py").mkdir()
    assert refusal(sr.validate_migration_graph, only, current_revision="a", target_head="a") == "migration_parse_failed:dir.py"
    link = tmp_path / "link"
    link.symlink_to(versions(tmp_path / "real", CHAIN))
    assert refusal(sr.validate_migration_graph, link, current_revision="a", target_head="c") == f"symlink_not_allowed:{link}"
    assert refusal(sr.validate_migration_graph, tmp_path / "real", current_revision="", target_head="nothere") == \
        "invalid_alembic_revision"


def test_duplicate_fails_on_the_later_script_in_folded_order(tmp_path):
    # B.py sorts after a.py once case is folded; its parse error shows it is read second
    with pytest.raises(E, match="^duplicate_alembic_revision$"):
        graph(tmp_path, {"B.py": script("a"), "a.py": script("a")})
    with pytest.raises(E, match="migration_parse_failed:B.py"):
        graph(tmp_path, {"B.py": "(", "a.py": script("a"), "c.py": script("a")})


def test_long_chain_is_walked_without_recursion(tmp_path):
    count = 5000
    scripts = {f"{i:05d}.py": script(f"r{i}", f"'r{i - 1}'" if i else "None") for i in range(count)}
    report = graph(tmp_path, scripts, current="r0", head=f"r{count - 1}")
    assert report.revision_count == count and len(report.forward_path) == count
    assert report.forward_path[:2] == ("r0", "r1") and report.forward_path[-1] == f"r{count - 1}"
    # a cycle at the far end of the chain is found by the iterative walk too
    (tmp_path / "versions" / "00000.py").write_text(script("r0", f"'r{count - 2}'"))
    (tmp_path / "versions" / "zz.py").write_text(script("top", f"'r{count - 1}'"))
    assert refusal(graph, tmp_path, {}, current="r0", head="top") == "target_alembic_graph_cycle"
