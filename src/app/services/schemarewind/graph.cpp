// The target runtime's Alembic revision graph, read without running a script.
//
// Each "*.py" directly inside the versions folder is parsed by the
// interpreter's own parser; of its top-level statements only plain and
// annotated assignments count, and the right-hand side of a `revision` or
// `down_revision` target is evaluated as a literal (`ast.literal_eval`). The
// scripts are read in the order of their case-folded names, giving a mapping
// from revision to the tuple of its parents. The graph must then have exactly
// one head, the expected one, every revision must be an ancestor of that head
// and the parent links must hold no cycle. The forward path from the current
// revision is the breadth-first path along child links, children taken in
// code-point order, so among the shortest paths the first in that order. All
// walks use explicit stacks and queues: a history of thousands of revisions
// never deepens the C++ stack.
#include "schemarewind.hpp"

#include <deque>
#include <utility>
#include <vector>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

bool is_instance(py::handle obj, const sup::Keep &type) { return py::isinstance(obj, type.get()); }

// The result holds only the names that were assigned, so a caller must expect either to be absent.
// If a name is assigned twice at top level, the later value stands.
py::object literal_assignment(py::handle path, py::handle names) {
    py::object file = py::isinstance(path, st.Path.get()) ? py::reinterpret_borrow<py::object>(path) : as_path(path);
    py::object tree;
    // Reading and parsing share one handler: a file that cannot be opened, is not UTF-8 or has a
    // syntax error gives the same refusal code with the file's name.
    try {
        py::object source = file.attr("read_text")("encoding"_a = "utf-8");
        tree = st.ast.attr("parse")(source);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse.from(py::str("migration_parse_failed:") + sup::getattr(file, "name"), e);
    }
    py::dict found;
    for (py::handle statement : sup::getattr(tree, "body")) {
        py::object targets, value;
        if (is_instance(statement, st.Assign)) {
            targets = sup::getattr(statement, "targets");
            value = sup::getattr(statement, "value");
        } else if (is_instance(statement, st.AnnAssign)) {
            value = sup::getattr(statement, "value");
            // A bare annotation such as `revision: str` assigns nothing and has no value node.
            // `revision = None` does have one and is evaluated below.
            if (value.is_none()) continue;
            targets = py::make_tuple(sup::getattr(statement, "target"));
        } else {
            // Only direct children of the module body are visited, so an assignment inside an if,
            // a try or a function is passed over.
            continue;
        }
        for (py::handle target : targets) {
            // Tuple and attribute targets are not plain names and are skipped. A chained `revision
            // = x = "a1"` is one statement with two targets, which is why they are looped over.
            if (!is_instance(target, st.AstName)) continue;
            py::object name = sup::getattr(target, "id");
            if (!sup::contains(names, name)) continue;
            try {
                // Evaluated only for a wanted name, so other assignments in the script may hold
                // calls or expressions without being refused.
                found[name] = st.ast.attr("literal_eval")(value);
            } catch (py::error_already_set &e) {
                if (!sup::is_ordinary(e)) throw;
                refuse.from(py::str("migration_revision_not_literal:") + sup::getattr(file, "name"), e);
            }
        }
    }
    return found;
}

// Stripping comes before the match, so " a1 " and "a1" become the same graph key. Text that is
// empty after stripping is refused without asking the pattern.
py::object normalize_revision(py::handle value) {
    py::str text = sup::strip(sup::str_or_empty(value));
    if (!sup::truthy(text) || G("_REVISION_TOKEN").attr("match")(text).is_none()) refuse("invalid_alembic_revision");
    return text;
}

// None marks a root and gives an empty tuple, "a1" gives a tuple of one, and the list or tuple of
// a merge gives one entry per member in the written order. One invalid member refuses the whole
// value.
py::object normalize_down_revision(py::handle value) {
    if (value.is_none()) return py::tuple();
    py::list parents;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle member : value) parents.append(G("_normalize_revision")(member));
    } else {
        parents.append(G("_normalize_revision")(value));
    }
    return py::tuple(parents);
}

py::object load_target_graph(py::handle versions_dir) {
    py::object folder = as_path(versions_dir);
    if (!sup::truthy(folder.attr("is_dir")())) refuse("target_alembic_versions_missing");
    py::list scripts = sup::steal(PySequence_List(folder.attr("glob")("*.py").ptr()));
    scripts.attr("sort")();
    // list.sort is stable, so the plain sort before it decides between names that differ only in
    // case, such as "A.py" and "a.py". Together they make the order, and so which refusal comes
    // first, independent of the order glob happens to give.
    scripts.attr("sort")("key"_a = st.casefold_key.get());
    if (!py::len(scripts)) refuse("target_alembic_graph_empty");
    py::object names = py::set();
    names.attr("add")("revision");
    names.attr("add")("down_revision");
    py::object markers = py::frozenset(names);
    py::dict graph;
    for (py::handle script : scripts) {
        py::object values = G("_literal_assignment")(script, markers);
        // A script that assigns no revision is not skipped: None goes on to _normalize_revision. A
        // missing down_revision likewise counts as None, which makes the script a root.
        py::object revision = G("_normalize_revision")(values.attr("get")("revision"));
        // Tested before storing, because a second script with the same revision would silently
        // replace the first one's parents.
        if (graph.contains(revision)) refuse("duplicate_alembic_revision");
        graph[revision] = G("_normalize_down_revision")(values.attr("get")("down_revision"));
    }
    // Runs only once every script is in the graph, since a child's file may sort before its
    // parent's. Afterwards each parent is also a key, which the walks rely on when they index the
    // graph by parent.
    for (auto item : graph)
        for (py::handle parent : item.second)
            if (!graph.contains(parent))
                refuse(py::str("missing_alembic_parent:") + sup::to_str(item.first) + py::str(":") + sup::to_str(parent));
    return graph;
}

// key=lambda p: p.name.casefold()
py::object casefolded_name(py::handle path) { return sup::casefold(sup::getattr(path, "name")); }

// Parents of a revision as a tuple (the graph holds tuples; a replaced loader
// may hand any iterable).
py::tuple parents_of(py::handle graph, py::handle revision) {
    return py::reinterpret_steal<py::tuple>(sup::check(PySequence_Tuple(py::reinterpret_borrow<py::object>(graph)[revision].ptr())));
}

// Comparing sizes is enough because the walk starts at a key of the graph and adds only parents,
// which are keys as well.
bool reaches_every_revision(py::handle graph, py::handle head) {
    py::set reached;
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(head)};
    reached.add(head);
    while (!stack.empty()) {
        py::object revision = std::move(stack.back());
        stack.pop_back();
        for (py::handle parent : parents_of(graph, revision)) {
            if (reached.contains(parent)) continue;
            // Marked when pushed, not when popped, so a parent shared by two branches is stacked
            // once and a cycle cannot keep the walk going.
            reached.add(parent);
            stack.push_back(py::reinterpret_borrow<py::object>(parent));
        }
    }
    return py::len(reached) == py::len(graph);
}

// Depth-first walk along parent links. A revision is in_progress exactly while it has a frame on
// the stack, so meeting one again closes a loop. Meeting a done one only means two branches share
// an ancestor.
bool has_cycle(py::handle graph) {
    enum Mark : long { in_progress = 1, done = 2 };
    py::dict marks;
    // One suspended visit: `next` is the index of the parent to look at when the frame is on top
    // again, and the revision is done when it reaches the end.
    struct Frame {
        py::object revision;
        py::tuple parents;
        size_t next;
    };
    for (py::handle start : graph) {
        if (marks.contains(start)) continue;
        std::vector<Frame> stack;
        marks[start] = py::int_(static_cast<long>(in_progress));
        stack.push_back({py::reinterpret_borrow<py::object>(start), parents_of(graph, start), 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == top.parents.size()) {
                marks[top.revision] = py::int_(static_cast<long>(done));
                stack.pop_back();
                continue;
            }
            // The parent is copied out and `next` advanced before the push below, because
            // push_back may move the frames and leave `top` dangling. Do not use `top` after it.
            py::object parent = top.parents[top.next++];
            if (marks.contains(parent)) {
                if (sup::equals(marks[parent], py::int_(static_cast<long>(in_progress)))) return true;
                continue;
            }
            marks[parent] = py::int_(static_cast<long>(in_progress));
            py::tuple grand = parents_of(graph, parent);
            stack.push_back({parent, grand, 0});
        }
    }
    return false;
}

// The head is only recognised as somebody's child, so current must differ from it. With a1 leading
// to b2 and c3, and both leading to d4, b2 is dequeued first and claims d4, giving (a1, b2, d4).
py::object forward_path(py::handle children, py::handle current, py::handle head) {
    py::dict came_from;
    py::set reached;
    reached.add(current);
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(current)};
    py::object found;
    while (!queue.empty() && !found) {
        py::object revision = std::move(queue.front());
        queue.pop_front();
        py::list ordered = sup::steal(PySequence_List(py::reinterpret_borrow<py::object>(children)[revision].ptr()));
        // The children are sets of strings, whose iteration order can change from one process to
        // the next; sorting keeps the chosen path the same.
        ordered.attr("sort")();
        for (py::handle child : ordered) {
            if (reached.contains(child)) continue;
            // Written once per child, on its first discovery, which in a breadth-first walk is
            // along a shortest path.
            came_from[child] = revision;
            if (sup::equals(child, head)) {
                found = py::reinterpret_borrow<py::object>(child);
                break;
            }
            reached.add(child);
            queue.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    if (!found) refuse("target_alembic_graph_disconnected");  // unreachable once every revision reaches the head
    py::list path;
    for (py::object at = found;; at = came_from[at]) {
        path.append(at);
        // current is in `reached` from the start and so never gets a came_from entry; that ends
        // the walk back.
        if (!came_from.contains(at)) break;
    }
    path.attr("reverse")();
    return py::tuple(path);
}

py::object validate_migration_graph(py::handle versions_dir, py::handle current_revision, py::handle target_head) {
    py::object folder = G("_resolved")(versions_dir);
    py::object graph = G("_load_target_graph")(folder);
    py::object current = G("_normalize_revision")(current_revision);
    py::object head = G("_normalize_revision")(target_head);
    if (!sup::contains(graph, current)) refuse("current_revision_not_in_target_graph");
    if (!sup::contains(graph, head)) refuse("target_head_not_in_graph");

    py::dict children;
    // Each revision gets a set, even an empty one, so the head search below can look up every
    // revision.
    for (py::handle revision : graph) children[revision] = py::set();
    for (py::handle revision : graph)
        for (py::handle parent : parents_of(graph, revision)) {
            if (!children.contains(parent)) children[parent] = py::set();
            children[parent].attr("add")(revision);
        }
    py::list heads;
    for (py::handle revision : graph)
        if (!sup::truthy(children[revision])) heads.append(revision);
    // A head is a revision without children. A graph that is nothing but a cycle has none and is
    // refused here too. The length is tested first so that heads[0] exists.
    if (py::len(heads) != 1 || !sup::equals(heads[0], head)) refuse("target_graph_not_single_expected_head");
    // One head does not prove one graph: beside a1 and its child b2, two revisions that name each
    // other as parent add no head, but the walk from b2 reaches only 2 of 4.
    if (!reaches_every_revision(graph, head)) refuse("target_alembic_graph_disconnected");
    // Still needed after the walk: if a1 and b2 are each other's parent and c3 follows b2, c3 is
    // the only head and reaches all three.
    if (has_cycle(graph)) refuse("target_alembic_graph_cycle");

    py::object path = sup::equals(current, head) ? py::object(py::make_tuple(current)) : forward_path(children, current, head);
    // The path includes both ends, so (a1, b2, d4) stands for two steps, and just (current) means
    // there is nothing to upgrade. Where branches merge it follows one of them and leaves out the
    // other's revisions.
    return G("MigrationGraphReport")("current_revision"_a = current, "target_head"_a = head,
                                     "revision_count"_a = py::len(graph), "forward_path"_a = path);
}

}  // namespace

void register_graph(py::module_ &m) {
    // literal_assignment tests statements against these node classes and load_target_graph sorts
    // with casefold_key, so all four must be set before either is called.
    st.Assign.set(st.ast.attr("Assign"));
    st.AnnAssign.set(st.ast.attr("AnnAssign"));
    st.AstName.set(st.ast.attr("Name"));
    st.casefold_key.set(sup::function(m, "_casefolded_name(path)", &casefolded_name));
    sup::def(m, "_literal_assignment(path, names)", &literal_assignment);
    sup::def(m, "_normalize_revision(value)", &normalize_revision);
    sup::def(m, "_normalize_down_revision(value)", &normalize_down_revision);
    sup::def(m, "_load_target_graph(versions_dir)", &load_target_graph);
    sup::def(m, "validate_migration_graph(versions_dir, *, current_revision, target_head)", &validate_migration_graph,
             "Reads the target build's Alembic revision scripts (their revision and down_revision\n"
             "literals, without running them) and checks the graph: one head, the expected one, every\n"
             "revision reaching it, no cycle, and the installed revision inside it. Returns a\n"
             "MigrationGraphReport with the forward path from the current revision to the head.\n"
             "Raises MigrationRollbackError: 'invalid_alembic_revision', 'target_alembic_versions_missing',\n"
             "'target_alembic_graph_empty', 'migration_parse_failed:<file>',\n"
             "'migration_revision_not_literal:<file>', 'duplicate_alembic_revision',\n"
             "'missing_alembic_parent:<revision>:<parent>', 'current_revision_not_in_target_graph',\n"
             "'target_head_not_in_graph', 'target_graph_not_single_expected_head',\n"
             "'target_alembic_graph_disconnected' or 'target_alembic_graph_cycle'.");
}

}  // namespace schemarewind
