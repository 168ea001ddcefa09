// The patient ids the clinic's folders of files still name (strongroom's
// restores and gatekit's JSON restore share this, and the permanent
// deletion removes a patient's folders with it).
//
// A patient's files live in "patients/<id>" below the uploads root and below
// the imaging storage; such a folder can outlive its patient row (an older
// deletion that left its files, an archive whose rows and files differ), and a new
// patient given that id would open the previous one's X-rays. A restore that
// sets the patient id counter sets it past the largest id these (or the
// mark of folders left unheld, below) name that a chart could hold: a name
// past the patient id column's range (a phone number filed as a folder)
// names no one and raises nothing.
//
// A root away: one whose folders cannot be seen, so cannot follow their
// person: its patients/ there but not read, or, once the mark of the roots
// held (or an entry of the mark of folders left unheld, below) says it held
// folders, the root gone or without patients/ (an unmounted share whose
// mount point stays). A restore that would move or set aside one of its ids
// (an id held before by someone now elsewhere, or an id its entries name) is
// refused (ValueError), naming the root, and so is one with folders to move
// below another root: its commit token would replace the one a journal a
// killed holder left in the root away names, and that journal, settled once
// the root is back, would undo moves its database kept. A permanent deletion
// is never refused for it: the id is marked there for no one (below). A root
// gone or without patients/ that never held folders holds none: a clinic
// without an imaging folder restores as any other.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace restore {

namespace py = pybind11;

// The largest id a "patients/<id>" entry below any of `roots` (pathlib paths) names,
// 0 for none. A name counts when, its digits folded and its invisible format
// characters dropped, it is nothing but ASCII digits whose value fits a signed
// 64-bit integer (SQLite's patient id holds up to 2**63-1; the id floor still
// counts none past the column's range); a root that cannot be read counts
// nothing.
long long largest_patient_folder_id(py::handle roots);

// The ids such entries below any of `roots` name, as a set of ints.
py::set patient_folder_ids(py::handle roots);

// The largest patient id the session's database can give a chart: on
// PostgreSQL the smaller of the largest value of the patient id column's
// type and its sequence's MAXVALUE, elsewhere a 64-bit INTEGER's.
long long largest_patient_id_held(py::handle session);

// The patient id counter's floor: the largest id an entry below `roots`, or
// one of `marked` (ids, as marked_folder_ids gives them; None for none),
// names that is no larger than largest_patient_id_held; 0 for none.
long long patient_id_floor(py::handle session, py::handle roots, py::handle marked);

}  // namespace restore

namespace restore {

// A patient's folders follow their person across a restore that gives patient
// ids to other people: after the restore's rows are written and before its
// commit, each "patients/<id>" folder below a root whose id held a person
// (`before`: id -> patient_uid, read before the restore wrote) who is now at
// another id goes to that id (their open chart first, the lowest); one whose
// person holds no chart now while the id holds someone else, or whose new id
// keeps a folder of its own, or spelt otherwise than the id's digits, is set
// aside below "patients-set-aside" and named in the warnings. A folder of an
// id nobody held before and no mark names (below), or still held by the same
// person, stays. `roots` is role -> root (roots_by_role).
// A chart without a uid names no person to follow: its folder stays while
// the restore writes a chart without a uid at its id too (the clinic's own
// backup holds the chart so) or leaves the id empty (marked null below, and
// set aside once a later restore puts anyone there); where the restore
// writes a chart with a uid there (another server numbers someone else so),
// the folder is set aside. `written`, when given, is id -> patient_uid of the
// charts as the restore wrote them, for a restore that has the patient
// master give the charts without one a uid before it plans (else the
// session's charts are read as written).
//
// A folder left where no chart holds its id stays its person's: the setting
// kFoldersUnheldSetting marks it, per root ({"uploads": {id: uid}, "imaging":
// {...}}), written in the restore's own database transaction. The next
// restore reads the mark before it writes (`unheld`: a total restore
// replaces the settings) and plans a root's folder at an id `before` lacks as
// though the person its root's entry names held it. A restore rewrites only
// the entries of the roots it planned: a total restore by file without
// imaging keeps the archive's entries of the uploads it brings, and a root
// not read (its patients/ away) keeps its own, with those of the ids the
// restore leaves empty where it cannot be seen. A value that cannot be read
// (nor an entry) is no mark.
//
// Whether a root has ever held patient folders is marked too: the setting
// kFolderRootsHeldSetting, a JSON list of roles that only grows, written in
// the database transaction of each restore that finds the root's patients/
// there (and of each permanent deletion with folders to remove or mark), and kept
// (as the commit tokens are, below) by a restore that replaces the
// settings. Anything but a list of known roles is no mark, written whole
// next time.
//
// A root away (the opening) refuses a restore that would move its ids, or
// folders below another root.
//
//     py::dict roots = roots_by_role(uploads, imaging);
//     FolderMoves moves(roots.attr("values")(), lock_factory, recover, "restore_json_backup", session);
//     py::dict unheld = unheld_folder_owners(session);  // beside `before`, before the restore writes
//     py::dict tokens = folder_tokens(session);         // a restore that replaces the settings
//     ... the restore writes ...
//     put_back_folder_tokens(session, tokens);
//     FolderPlan plan = plan_folder_moves(session, roots, before, py::handle(), unheld);
//     record_unheld_folders(session, plan);  // the roots held as well
//     moves.move(plan, transaction, session);  // nothing opened when empty
//     ... session.commit() ...
//     moves.committed();
//
// The moves run in a journalled file transaction (a RestoreFileTransaction,
// its journals where move_planned_folders says, below) under the backup
// lock, which a start-up recovery takes too: the transaction
// notes a setting the restore writes in its own database transaction, so a
// kill before the database commit puts every folder back and one after it
// keeps them moved. Every restore takes the lock and settles the journals a
// killed holder (a restore, a permanent deletion) left in its roots, and
// inside the patients folders holding their journals (journal_roots), before
// it writes, whether or not it has folders to move, and is refused over one
// the recovery leaves unsettled (FolderMoves): a plan made over a killed
// trade's moves, or a commit token replaced before its journal is settled,
// would give a chart another person's files.
struct FolderMove {
    py::object root, source, target;  // target None: the source is removed
    long long id = 0;
    bool set_aside = false;
};
struct FolderPlan {
    std::vector<FolderMove> moves;
    py::object roots;  // the roots the plan was made for (a tuple)
    // a restore's plan, by the role of each root planned: id -> person of
    // the folders left where no chart holds the id; a deletion's, the
    // folders at its id it could not remove (below a linked patients/, a
    // root away, a killed holder's journal left unsettled)
    std::map<std::string, std::map<long long, py::object>> left;
    // the roots not read (patients/ away): their entries as the restore found them, with the ids it
    // leaves empty
    std::map<std::string, std::map<long long, py::object>> unread;
    // the roles of the roots whose patients/ the plan found there (read or not): held, for the mark
    std::set<std::string> seen;
    bool empty() const { return moves.empty(); }
};
// The roots' roles, the mark's keys.
extern const char *const kUploadsRoot;  // "uploads"
extern const char *const kImagingRoot;  // "imaging"
// Whether `a` and `b` name one folder, told by its identity (st_dev, st_ino,
// links followed), never by its path: a folder mounted a second time (a bind
// mount) is the same folder under another path, with no link to follow.
// Where neither can be read they are compared resolved; where only one can,
// they differ.
bool same_folder(py::handle a, py::handle b);
// role -> root of those given, each resolved (a None root is left out: a
// restore planning the imaging only). The imaging is left out too when it
// is the uploads root or its "patients" is the uploads' one (the same
// folder, a link to it, or it mounted a second time: same_folder): one
// folder seen under two roots would be moved twice, undoing each move.
py::dict roots_by_role(py::handle uploads, py::handle imaging);
FolderPlan plan_folder_moves(py::handle session, py::handle roots, py::handle before,
                             py::handle written = py::handle(), py::handle unheld = py::handle());

// The mark of whose each folder left where no chart held its id is.
extern const char *const kFoldersUnheldSetting;  // "system.restore.patient_folders_unheld"
// The mark as the session reads it (role -> {int id -> person, None for a
// chart without a uid}), read before the restore writes; empty where there
// is none or it cannot be read.
py::dict unheld_folder_owners(py::handle session);
// The ids the mark names below any root: taken, as a folder there is, by a
// restore that upserts (partialrestore) and by the id floor.
py::set marked_folder_ids(py::handle session);
// The mark rewritten in the session's transaction once `plan` is made: each
// planned root's entries are the folders the plan left so (a root not read,
// those it had before the restore), every other root's as the session
// holds them now; the roots the plan saw are added to the mark of the roots
// held.
void record_unheld_folders(py::handle session, const FolderPlan &plan);

// The mark of the roots that have held patient folders.
extern const char *const kFolderRootsHeldSetting;  // "system.restore.patient_folder_roots_held"
// Its roles as the session reads it; none where there is no row or it cannot be read.
std::set<std::string> folder_roots_held(py::handle session);
// `seen` added to it in the session's transaction (written only where it changes).
void record_folder_roots_held(py::handle session, const std::set<std::string> &seen);
// The roles of `roots` (role -> root) whose patients/ stands there.
std::set<std::string> roots_holding_folders(py::handle roots);

// A restore that writes a root's patient folders anew (the total restore by
// file writes the archive's over the clinic's) is refused (ValueError, the
// kRootAway text naming the root) while one of `roots` (role -> root) is a
// root away (the opening). The archive's folders would go onto an unmounted
// share's mount point, hidden once the share is back, and the share's own
// keep their old ids. A root that never held folders is written freely.
// Checked before anything is written.
void refuse_roots_away(py::handle session, py::handle roots);

// A patient's folders go with their permanent deletion: every entry of
// "patients/" below each of `roots` (role -> root, as roots_by_role gives
// them) whose name reads as `id` (as largest_patient_folder_id reads it),
// each a removal; a root whose "patients" is an earlier root's (the same
// folder, told by same_folder) gives none. A root whose "patients" is a link
// is read as the restores read it, through the link (the folder it names,
// resolved once), but the journal can neither take a folder below a link nor
// put one back there: each entry there at the id is left in `left` (role ->
// id -> None), for the mark of folders left unheld, and the next restore
// that puts anyone at the id sets it aside. So is the id below a root away
// (the opening): its folders there cannot be removed now, and the deletion
// is never refused for them; the next restore sets them aside, and the id
// floor counts the id. Nothing outside a root's own
// patients/ is ever removed. The plan's `seen` are the roots found holding
// a patients/, for the mark of the roots held, which a deletion with
// folders to remove or to mark writes under the backup lock its removals
// hold (a deletion without either takes no lock; two writers adding to a
// mark at once would lose one's entry).
//
//     FolderMoves removals(roots, id, lock_factory, transaction, recover, "hard_delete_patient", session,
//                          kFoldersRemovedSetting);  // planned, marked and removed (uncommitted)
//     ... session.commit() ...
//     removals.committed();
FolderPlan plan_folder_removals(py::handle session, py::handle roots, long long id);
// The deletion's folders left (`plan.left`) added to the mark of folders
// left unheld in the session's transaction, every other entry kept.
void record_folders_left(py::handle session, const FolderPlan &plan);

// The plan's moves and removals made in `tx` (a RestoreFileTransaction the
// caller opened, commits and leaves); the warnings naming each folder set aside.
// Each move saves its folder into a journal by a rename, so the journal of a
// root's moves lives on its patients folder's disk: the root's own while
// patients/ is a folder of its own on the root's disk, else inside the
// patients folder itself (a link followed, or a disk mounted there) under a
// name that is no patient id; a folder set aside below the root is then a
// copy of what that journal saved. A folder that stands on another disk than
// its journal (mounted there itself) refuses the whole plan (ValueError)
// before anything moves.
py::list move_planned_folders(const FolderPlan &plan, py::handle tx);

// The folders holding the journals of `roots` (pathlib paths): each root,
// and the patients folder its journal lives in when that is not the root's
// own; every recovery of those roots settles them all.
py::list journal_roots(py::handle roots);

// The settings the transaction notes as its commit token: a restore's
// moves, a permanent deletion's removals.
extern const char *const kFoldersMovedSetting;
extern const char *const kFoldersRemovedSetting;

class FolderMoves {
public:
    // A restore's, before it writes anything: `lock` is called with
    // `operation` for a scope object (the backup lock), held until
    // committed() or abandon(); under it the journals a killed holder left
    // in `roots` (pathlib paths), and in the patients folders holding their
    // journals (journal_roots), are settled by `recover`
    // (recover_restore_journals), kept or undone by the token committed in
    // the database, read on a connection of its own. So the plan is made on
    // the folders as those journals leave them, and this restore's token
    // never replaces one a journal left behind names. A journal of a
    // transaction the recovery leaves in place (unsettled_journals) refuses
    // the restore (ValueError naming the folder it lies in and what to do),
    // the lock let go and nothing written: a plan over a killed trade's
    // moves half made would give a chart another person's files.
    FolderMoves(py::handle roots, py::handle lock, py::handle recover, const char *operation, py::handle session);
    // Once the restore's rows are written: the plan's moves in `transaction`
    // (called with nothing: a RestoreFileTransaction), whose commit token,
    // `setting`, the session's own transaction writes (committed_token_reader):
    // beside the earlier tokens it holds when `keep_earlier` (a root away may
    // hold their journals), else alone. Nothing is opened for an empty plan.
    void move(const FolderPlan &plan, py::handle transaction, py::handle session,
              const char *setting = kFoldersMovedSetting, bool keep_earlier = false);
    // The permanent deletion's of `id` below `roots` (role -> root), every step in one: where a journal
    // a killed holder left stands in the roots (or the patients folders holding their journals), the
    // lock is taken and the journals settled before anything is planned, so the removals never miss
    // folders that journal set aside, nor leave them to come back at an id no chart holds; the plan
    // (`removals`) is then made under the lock, the marks of the roots held and of the folders left
    // written in the session's transaction, and the removals made as move() makes them. With no journal
    // there and nothing to remove nor to mark, nothing is taken: an entry named as the journals are that
    // the recovery would read as no transaction's (a file, a folder whose log opens with no header) is
    // no journal. Over a journal left unsettled the id is
    // marked for no one below each root that may hold its folders (its patients/ there, or marked held),
    // never below a root that never held any; so is it where the record of tokens (`setting`) cannot be
    // read while a root is away: the record is never written over, and nothing is removed.
    FolderMoves(py::handle roots, long long id, py::handle lock, py::handle transaction, py::handle recover,
                const char *operation, py::handle session, const char *setting = kFoldersMovedSetting);
    // the deletion's plan, as made under the lock where one was taken
    FolderPlan removals;
    ~FolderMoves();
    FolderMoves(const FolderMoves &) = delete;
    FolderMoves &operator=(const FolderMoves &) = delete;
    // the Arabic warnings naming each folder set aside: by the plan's moves, or by the undo of a
    // killed holder's journals settled first (set_aside_warnings)
    py::list warnings;
    // after the database commit: the moved folders stay, the lock is let go
    void committed();
    // the database was not committed: every folder back where it was
    void abandon();

private:
    // the lock taken and the journals settled; the journal folders of the transactions left unsettled
    py::list hold(py::handle roots, py::handle lock, py::handle recover, const char *operation, py::handle session);
    py::object lock_, tx_;
};

// The journal folders of the transactions a recovery's outcomes (recover_restore_journals) say it left
// in place: a killed holder's moves it could not settle (its root reached by another path than the one
// it was written in, its log damaged, ...). A folder read as no transaction (an unknown one, or damaged
// from its first line) is not among them: it is only named in the warnings.
py::list unsettled_journals(py::handle outcomes);
// The Arabic warnings for recover_restore_journals' `outcomes`: each journal folder left in place
// (left_in_place_warnings), each folder an undo kept aside what its transaction had not placed in
// (set_aside_warnings), named with the text the clinic reads.
py::list left_in_place_warnings(py::handle outcomes);
py::list set_aside_warnings(py::handle outcomes);
// Refused (ValueError naming the folder the first of `journals` lies in, and what to do: the disk put
// back where it was, that place named as the journal's header holds it where it is not where the
// journal lies now, then a start again) where there are any.
void refuse_unsettled_journals(py::handle journals);
// A restore by file over the recovery it has just run (its outcomes): a killed holder's journal the
// recovery could not settle refuses it as refuse_unsettled_journals does, nothing written, since the
// archive's folders would go over that holder's moves half made, and settling it later would undo them
// over the archive's.
void refuse_unsettled_recovery(py::handle outcomes);

// The `committed` a recovery gives recover_restore_journals: a journal's
// token ({"setting": key, "value": v}) counts as committed when the
// setting's row, read on a connection of its own, holds v among the tokens
// it records (a JSON list, or the plain token written before lists were).
// A transaction's token is never lost to a later one while its journals may
// wait: a deletion over a root away keeps the earlier tokens beside its own
// (a restore moves nothing while a root is away), and once every root is
// there, its journals settled first, the earlier tokens go. A value read as
// neither form tells no fate (None): its journals are left in place.
py::object committed_token_reader(py::handle session);

// The commit tokens as the session holds them (setting -> value, None for
// no row), with the mark of the roots held, read before a restore replaces
// the settings (a total restore, the JSON restore), and written back after:
// the document's settings never name a journal's token, nor say which roots
// held folders here.
py::dict folder_tokens(py::handle session);
void put_back_folder_tokens(py::handle session, py::handle tokens);

}  // namespace restore
