"""The target runtime's revision graph read and checked, against a plain Python rendition.

  validate_migration_graph   2 000 Alembic scripts (a chain with a merge every
                             fifty revisions), parsed with the interpreter's
                             ast, the graph checked and the forward path found
                             from the first revision to the head; the baseline
                             is the same reading and the same checks written
                             in Python (ast.parse, ast.literal_eval, dicts,
                             sets, an explicit stack and a deque)

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_schemarewind.py
"""

from __future__ import annotations

import ast
import collections
import os
import re
import shutil
import tempfile
from pathlib import Path

from benchlib import paired, report

from app.services import schemarewind as sr

SCRIPTS = int(os.environ.get("BENCH_SCHEMAREWIND_SCRIPTS", "2000"))
TOKEN = re.compile(r"^[A-Za-z0-9_.-]+$")


def write_scripts(folder: Path, count: int) -> None:
    folder.mkdir(parents=True)
    for i in range(count):
        if i == 0:
            down = "None"
        elif i % 50 == 0 and i >= 2:
            down = f"('r{i - 1}', 'r{i - 2}')"
        else:
            down = f"'r{i - 1}'"
        # a side branch merged back: r{i-2} gets a second child when i % 50 == 0
        (folder / f"{i:05d}_rev.py").write_text(
            f'"""Revision {i}."""\nfrom alembic import op\nimport sqlalchemy as sa\n\n'
            f"revision = 'r{i}'\ndown_revision = {down}\nbranch_labels = None\ndepends_on = None\n\n\n"
            f"def upgrade():\n    op.add_column('t{i % 17}', sa.Column('c{i}', sa.Text))\n\n\n"
            f"def downgrade():\n    op.drop_column('t{i % 17}', 'c{i}')\n")


class Refused(Exception):
    pass


def plain_revision(value):
    text = str(value or "").strip()
    if not text or not TOKEN.match(text):
        raise Refused("invalid_alembic_revision")
    return text


def plain_literals(path: Path) -> dict:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Assign):
            targets, value = node.targets, node.value
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            targets, value = [node.target], node.value
        else:
            continue
        for target in targets:
            if isinstance(target, ast.Name) and target.id in ("revision", "down_revision"):
                found[target.id] = ast.literal_eval(value)
    return found


def plain_graph(folder: Path, current: str, head: str):
    graph = {}
    for path in sorted(folder.glob("*.py"), key=lambda p: p.name.casefold()):
        values = plain_literals(path)
        revision = plain_revision(values.get("revision"))
        if revision in graph:
            raise Refused("duplicate_alembic_revision")
        down = values.get("down_revision")
        members = () if down is None else down if isinstance(down, (list, tuple)) else (down,)
        graph[revision] = tuple(plain_revision(m) for m in members)
    for revision, parents in graph.items():
        for parent in parents:
            if parent not in graph:
                raise Refused(f"missing_alembic_parent:{revision}:{parent}")
    current, head = plain_revision(current), plain_revision(head)
    children = {revision: set() for revision in graph}
    for revision, parents in graph.items():
        for parent in parents:
            children[parent].add(revision)
    if [r for r in graph if not children[r]] != [head]:
        raise Refused("target_graph_not_single_expected_head")
    reached, stack = {head}, [head]
    while stack:
        for parent in graph[stack.pop()]:
            if parent not in reached:
                reached.add(parent)
                stack.append(parent)
    if len(reached) != len(graph):
        raise Refused("target_alembic_graph_disconnected")
    marks = {}
    for start in graph:
        if start in marks:
            continue
        marks[start] = 1
        frames = [(start, iter(graph[start]))]
        while frames:
            node, parents = frames[-1]
            parent = next(parents, None)
            if parent is None:
                marks[node] = 2
                frames.pop()
            elif parent not in marks:
                marks[parent] = 1
                frames.append((parent, iter(graph[parent])))
            elif marks[parent] == 1:
                raise Refused("target_alembic_graph_cycle")
    if current == head:
        return (current,)
    queue, seen = collections.deque([(current, (current,))]), {current}
    while queue:
        revision, path = queue.popleft()
        for child in sorted(children[revision]):
            if child in seen:
                continue
            if child == head:
                return path + (child,)
            seen.add(child)
            queue.append((child, path + (child,)))
    raise Refused("unreachable")


def main() -> None:
    work = Path(tempfile.mkdtemp(prefix="bench-schemarewind-"))
    try:
        folder = work / "versions"
        write_scripts(folder, SCRIPTS)
        head = f"r{SCRIPTS - 1}"
        ours = sr.validate_migration_graph(folder, current_revision="r0", target_head=head)
        assert ours.forward_path == plain_graph(folder, "r0", head) and ours.revision_count == SCRIPTS
        module_s, baseline_s = paired(lambda: sr.validate_migration_graph(folder, current_revision="r0", target_head=head),
                                      lambda: plain_graph(folder, "r0", head))
        report(f"validate_migration_graph x {SCRIPTS} scripts", module_s, baseline_s, goal=1 / 1.2,
               note="parsing by the interpreter's ast dominates both")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
