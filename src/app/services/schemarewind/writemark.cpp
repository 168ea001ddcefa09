// The write barrier's database side: who may connect while the upgrade
// works, and the durable mark of the first clinic write after admission.
//
// Clients held out: from the migration's start until the backend is let in,
// the right to connect to the clinic database is taken from every role but
// the upgrade's own (and from PUBLIC), and every other session on it is
// ended. The roles that held the right are recorded in the journal before
// anything is revoked, so a run killed at any point, and the rollback or the
// recovery after it, gives back exactly those grants. A superuser session
// cannot be refused a connection this way; once the mark below is armed its
// writes fail until clients are admitted, and are marked after.
//
// The mark: right after the migration's dump, a schema of the upgrade's own
// ("upgrade_write_mark") is made with one-row table first_write, and every
// table of the clinic's schemas gets two triggers (each row inserted,
// updated or deleted; each truncation) that fire in every replication mode
// and fill that row once, naming the table. Until clients are admitted the
// schema change's own sessions write none (they carry a token of each run of
// it in a session setting; a session name alone could be copied) and every
// other write fails. A table the schema change makes is watched in the
// step that makes it, before that step commits; one that another session
// made and wrote before admission is named by the mark when it is found.
// The upgraded program's own start-up seeding writes none either, and only
// in the one transaction that registered the token the upgrade wrote for it
// (below). The row is an ordinary committed row: a crash, a restart or
// pg_stat_reset() leaves it, autovacuum, ANALYZE and reading sessions never
// fire it, and a write that is rolled back takes its mark with it. The large objects live in
// catalogs that take no trigger: their rows' (key, xmin) pairs are digested
// at admission and again at the check (a freeze keeps xmin, any write
// changes a pair). A mark that is gone, a table without both triggers, or a
// trigger turned off is a mark that cannot be read: the rollback refuses in
// words then, never restores blind. The rollback's reading waits for every
// write in flight and, finding none, closes the mark in the same
// transaction: every later clinic write fails (a superuser's too) until the
// database restore drops the schema with the migrated database; a refused
// rollback opens it again, and a completed upgrade drops it itself.
//
// The seeding exemption: just before clients are admitted, the upgrade
// draws a random token, keeps only its SHA-256 in the mark (a table no other
// role may read) and writes the token, owner-only, to the file the backend
// it starts reads (runtime/upgrade-seeding.token of the ProgramData root).
// The backend's start-up seeding opens its one transaction with
// upgrade_write_mark.register_seeding(token): the token is spent and that
// transaction's id recorded, and the mark passes over the writes of that
// transaction id alone. A wrong token, a second registration or the token
// replayed raises, and every other transaction's writes, also of the
// backend's role or under the schema change's name, are marked as before.
// A seeding whose transaction rolls back spends nothing.
#include "rewind.hpp"

#include <sup/atomicwrite.hpp>
#include <sup/digest.hpp>
#include <sup/fileops.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

py::object psql(py::handle plan, py::handle runner, py::handle pg_env, const char *sql, const char *error_code) {
    return G("_run_checked")(G("_psql_command")(plan, py::str(sql)), "runner"_a = runner, "env_updates"_a = pg_env,
                             "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                             "error_code"_a = error_code);
}

py::list output_lines(py::handle done) {
    return sup::str_or_empty(sup::getattr_or_none(done, "stdout")).attr("splitlines")();
}

// The tables the mark watches: every ordinary or partitioned table outside
// the system's schemas, the kept ones of earlier builds and the mark's own,
// each with the name of its row trigger. A partitioned table's is cloned
// onto every partition it holds or is given, so it carries the table's oid:
// a table attached as a partition keeps its own row trigger beside the
// clone, never two of one name (ATTACH PARTITION refuses that). The
// transaction that made it is the one that wrote both its catalogue row and
// its row type's (a change of its rights, say, rewrites the first alone),
// else none is given.
#define WATCHED_TABLES                                                                                    \
    "SELECT c.oid, c.relispartition, format('%I.%I', n.nspname, c.relname) AS name, "                     \
    "CASE WHEN r.xmin IS NULL OR r.xmin = c.xmin THEN c.xmin::text END AS made_in, "                      \
    "CASE WHEN c.relkind = 'p' THEN 'upgrade_write_mark_' || c.oid ELSE 'upgrade_write_mark' END AS row_trigger " \
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_type r ON r.oid = c.reltype " \
    "WHERE c.relkind IN ('r', 'p') AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' " \
    "AND n.nspname !~ " KEPT_SCHEMA_PATTERN " AND n.nspname <> 'upgrade_write_mark'"

// (key, xmin) of every large object row, digested
#define LARGE_OBJECTS                                                                                         \
    "SELECT 'lo|' || md5(coalesce((SELECT string_agg(format('%s:%s', oid, xmin), ',' ORDER BY oid) "         \
    "FROM pg_largeobject_metadata), '') || '/' || coalesce((SELECT string_agg(format('%s.%s:%s', loid, "      \
    "pageno, xmin), ',' ORDER BY loid, pageno) FROM pg_largeobject), ''))"

// Both triggers on every watched table that lacks them, firing in every
// replication mode.
#define WATCH_EVERY_TABLE                                                                                        \
    "FOR watched IN " WATCHED_TABLES " LOOP\n"                                                                    \
    "    IF NOT watched.relispartition AND NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = watched.oid\n"    \
    "                AND tgname IN ('upgrade_write_mark', watched.row_trigger)) THEN\n"                         \
    "        EXECUTE format('CREATE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE ON %s '\n"                        \
    "                       'FOR EACH ROW EXECUTE FUNCTION upgrade_write_mark.note()', watched.row_trigger,\n"    \
    "                       watched.name);\n"                                                                    \
    "        EXECUTE format('ALTER TABLE %s ENABLE ALWAYS TRIGGER %I', watched.name, watched.row_trigger);\n"    \
    "    END IF;\n"                                                                                           \
    "    IF NOT EXISTS (SELECT 1 FROM pg_trigger\n"                                                            \
    "                WHERE tgrelid = watched.oid AND tgname = 'upgrade_write_mark_truncate') THEN\n"             \
    "        EXECUTE format('CREATE TRIGGER upgrade_write_mark_truncate AFTER TRUNCATE ON %s '\n"                \
    "                       'FOR EACH STATEMENT EXECUTE FUNCTION upgrade_write_mark.note()', watched.name);\n"    \
    "        EXECUTE format('ALTER TABLE %s ENABLE ALWAYS TRIGGER upgrade_write_mark_truncate', watched.name);\n" \
    "    END IF;\n"                                                                                           \
    "END LOOP;\n"

// Before the tables that lack the triggers get them: one that holds a row
// and was not made in this transaction was made and written by someone
// else, the mark then names it (a table the schema change makes in its
// step is watched before that step commits, so nobody else ever sees it
// unwatched).
#define NOTE_UNWATCHED_TABLES_WRITTEN                                                                          \
    "FOR watched IN " WATCHED_TABLES " LOOP\n"                                                                 \
    "    CONTINUE WHEN watched.made_in = (txid_current() % 4294967296)::text\n"                               \
    "        OR ((watched.relispartition OR EXISTS (SELECT 1 FROM pg_trigger\n"                               \
    "                WHERE tgrelid = watched.oid AND tgname IN ('upgrade_write_mark', watched.row_trigger)))\n"  \
    "            AND EXISTS (SELECT 1 FROM pg_trigger\n"                                                      \
    "                WHERE tgrelid = watched.oid AND tgname = 'upgrade_write_mark_truncate'));\n"             \
    "    EXECUTE format('SELECT EXISTS (SELECT 1 FROM ONLY %s)', watched.name) INTO held;\n"                  \
    "    IF held THEN\n"                                                                                      \
    "        INSERT INTO upgrade_write_mark.first_write (relation, written_at, written_by)\n"                 \
    "        VALUES (watched.name, clock_timestamp(), session_user) ON CONFLICT (one) DO NOTHING;\n"          \
    "    END IF;\n"                                                                                           \
    "END LOOP;\n"

// The digest of the schema change's token: its sessions carry the token in
// the setting upgrade_write_mark.schema_change, which no other session can
// read; no role but the upgrade's own reads the digest.
#define SCHEMA_CHANGE_TABLE                                                                   \
    "CREATE TABLE upgrade_write_mark.schema_change (\n"                                       \
    "        one boolean PRIMARY KEY DEFAULT true CHECK (one),\n"                              \
    "        token_sha256 text NOT NULL);\n"                                                   \
    "    REVOKE ALL ON upgrade_write_mark.schema_change FROM PUBLIC;\n"

// The start-up seeding's registration: the digest of the upgrade's token and,
// once spent, the transaction that spent it; no role but the upgrade's own
// reads it.
#define SEEDING_TABLE                                                                         \
    "CREATE TABLE upgrade_write_mark.seeding (\n"                                             \
    "        one boolean PRIMARY KEY DEFAULT true CHECK (one),\n"                              \
    "        token_sha256 text NOT NULL,\n"                                                    \
    "        txid bigint);\n"                                                                  \
    "    REVOKE ALL ON upgrade_write_mark.seeding FROM PUBLIC;\n"

// Spends the token for the calling transaction, once: any client may call it
// (it sees the function, never the digest), only the token's holder passes.
#define SEEDING_REGISTRATION                                                                                  \
    "CREATE FUNCTION upgrade_write_mark.register_seeding(token text) RETURNS void LANGUAGE plpgsql\n"         \
    "        SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $register$\n"                          \
    "    BEGIN\n"                                                                                            \
    "        UPDATE upgrade_write_mark.seeding SET txid = txid_current()\n"                                  \
    "         WHERE txid IS NULL AND token IS NOT NULL\n"                                                    \
    "           AND token_sha256 = encode(sha256(convert_to(token, 'UTF8')), 'hex');\n"                      \
    "        IF NOT FOUND THEN\n"                                                                            \
    "            RAISE EXCEPTION 'no start-up seeding may be registered with this token';\n"                 \
    "        END IF;\n"                                                                                      \
    "    END\n"                                                                                              \
    "    $register$;\n"                                                                                      \
    "    REVOKE ALL ON FUNCTION upgrade_write_mark.register_seeding(text) FROM PUBLIC;\n"                    \
    "    GRANT EXECUTE ON FUNCTION upgrade_write_mark.register_seeding(text) TO PUBLIC;\n"                   \
    "    GRANT USAGE ON SCHEMA upgrade_write_mark TO PUBLIC;\n"

// The schema change's own sessions (those holding its token, below) write no
// mark, and only until clients are admitted. Any other write before
// admission fails at once: nobody was told it was saved, and the rollback of
// a schema change that fails can still restore. Each step of the schema
// change ends writing its row of the version table (the one with a
// version_num column, whatever its name) in the step's own transaction: the
// tables the step made get the triggers there, before it commits, so no
// other session (a superuser's) ever finds one unwatched.
constexpr const char *kArm = R"SQL(DO $arm$
DECLARE
    watched record;
BEGIN
    DROP SCHEMA IF EXISTS upgrade_write_mark CASCADE;
    CREATE SCHEMA upgrade_write_mark;
    REVOKE ALL ON SCHEMA upgrade_write_mark FROM PUBLIC;
    CREATE TABLE upgrade_write_mark.first_write (
        one boolean PRIMARY KEY DEFAULT true CHECK (one),
        relation text NOT NULL,
        written_at timestamptz NOT NULL,
        written_by name NOT NULL);
    CREATE TABLE upgrade_write_mark.closed (one boolean PRIMARY KEY DEFAULT true CHECK (one));
    CREATE TABLE upgrade_write_mark.admitted (one boolean PRIMARY KEY DEFAULT true CHECK (one));
    )SQL" SCHEMA_CHANGE_TABLE SEEDING_TABLE R"SQL(
    CREATE FUNCTION upgrade_write_mark.note() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
        SET search_path = pg_catalog, pg_temp AS $note$
    DECLARE
        watched record;
        held boolean;
    BEGIN
        -- a reading in progress is waited for; its closing is then seen by
        -- name, whatever snapshot this write's transaction took before it
        LOCK TABLE upgrade_write_mark.first_write IN ROW EXCLUSIVE MODE;
        IF to_regclass('upgrade_write_mark.restoring') IS NOT NULL
           OR EXISTS (SELECT 1 FROM upgrade_write_mark.closed) THEN
            RAISE EXCEPTION 'the clinic database is being restored to the version before the upgrade';
        END IF;
        IF NOT EXISTS (SELECT 1 FROM upgrade_write_mark.admitted) THEN
            IF EXISTS (SELECT 1 FROM upgrade_write_mark.schema_change
                        WHERE token_sha256 = encode(sha256(convert_to(
                              coalesce(current_setting('upgrade_write_mark.schema_change', true), ''), 'UTF8')), 'hex')) THEN
                IF TG_LEVEL = 'ROW' AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = TG_RELID
                                                  AND attname = 'version_num' AND NOT attisdropped) THEN
                    )SQL" NOTE_UNWATCHED_TABLES_WRITTEN WATCH_EVERY_TABLE R"SQL(
                END IF;
                RETURN NULL;
            END IF;
            RAISE EXCEPTION 'the clinic database is being upgraded';
        END IF;
        IF EXISTS (SELECT 1 FROM upgrade_write_mark.seeding WHERE txid = txid_current()) THEN
            RETURN NULL;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM upgrade_write_mark.first_write) THEN
            BEGIN
                INSERT INTO upgrade_write_mark.first_write (relation, written_at, written_by)
                VALUES (format('%I.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME), clock_timestamp(), session_user)
                ON CONFLICT (one) DO NOTHING;
            EXCEPTION WHEN serialization_failure THEN
                -- a snapshot older than the first mark: the mark is taken
                NULL;
            END;
        END IF;
        RETURN NULL;
    END
    $note$;
    REVOKE ALL ON FUNCTION upgrade_write_mark.note() FROM PUBLIC;
    )SQL" SEEDING_REGISTRATION WATCH_EVERY_TABLE R"SQL(END
$arm$;
)SQL" LARGE_OBJECTS;

// Every table watched before clients are admitted (one that another
// session made and wrote noted first), and the schema change's exemption
// ended.
constexpr const char *kExtend = R"SQL(DO $extend$
DECLARE
    watched record;
    held boolean;
BEGIN
    IF to_regprocedure('upgrade_write_mark.note()') IS NULL THEN
        RAISE EXCEPTION 'the write mark is gone';
    END IF;
    )SQL" NOTE_UNWATCHED_TABLES_WRITTEN WATCH_EVERY_TABLE R"SQL(
    -- the start-up seeding's token: only its digest is kept, a new one each time
    IF to_regclass('upgrade_write_mark.seeding') IS NULL THEN
        )SQL" SEEDING_TABLE SEEDING_REGISTRATION R"SQL(
    END IF;
    DELETE FROM upgrade_write_mark.seeding;
    INSERT INTO upgrade_write_mark.seeding (token_sha256) VALUES ('@TOKEN_SHA256@');
    -- from here no session is the schema change's, whatever it calls itself
    CREATE TABLE IF NOT EXISTS upgrade_write_mark.admitted (one boolean PRIMARY KEY DEFAULT true CHECK (one));
    INSERT INTO upgrade_write_mark.admitted DEFAULT VALUES ON CONFLICT DO NOTHING;
END
$extend$)SQL";

// The schema change's token digest, a new one for each run of it (a mark
// armed by an earlier build gets its tables first).
//
// A step may commit inside itself (Alembic's autocommit_block: an index
// built concurrently), so a table it made can be committed before the step
// writes its version row. Where the upgrade's role may make an event trigger
// (a superuser), each table-making command of the schema change's own
// sessions puts the mark's triggers on the tables it made at once, in its
// own transaction: the rows the schema change writes there later pass as
// its own, whatever transaction they are in, and another session's write
// there fails like any other. Elsewhere such a table is noted at the next
// version row (the rollback then refuses, never restores over it). The
// event trigger's function is left executable by every role: it fires for
// every session's commands and does nothing for one without the token. It
// goes with the mark's schema.
constexpr const char *kSchemaChangeToken = R"SQL(DO $token$
BEGIN
    IF to_regprocedure('upgrade_write_mark.note()') IS NULL THEN
        RAISE EXCEPTION 'the write mark is gone';
    END IF;
    IF to_regclass('upgrade_write_mark.schema_change') IS NULL THEN
        )SQL" SCHEMA_CHANGE_TABLE R"SQL(
    END IF;
    CREATE TABLE IF NOT EXISTS upgrade_write_mark.admitted (one boolean PRIMARY KEY DEFAULT true CHECK (one));
    IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
        CREATE OR REPLACE FUNCTION upgrade_write_mark.made() RETURNS event_trigger LANGUAGE plpgsql
            SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $made$
        DECLARE
            watched record;
            held boolean;
        BEGIN
            -- the triggers it makes fire it again
            IF coalesce(current_setting('upgrade_write_mark.watching', true), '') = 'on'
               OR EXISTS (SELECT 1 FROM upgrade_write_mark.admitted)
               OR NOT EXISTS (SELECT 1 FROM upgrade_write_mark.schema_change
                               WHERE token_sha256 = encode(sha256(convert_to(
                                     coalesce(current_setting('upgrade_write_mark.schema_change', true), ''), 'UTF8')), 'hex')) THEN
                RETURN;
            END IF;
            PERFORM set_config('upgrade_write_mark.watching', 'on', true);
            )SQL" NOTE_UNWATCHED_TABLES_WRITTEN WATCH_EVERY_TABLE R"SQL(
            PERFORM set_config('upgrade_write_mark.watching', '', true);
        END
        $made$;
        IF NOT EXISTS (SELECT 1 FROM pg_event_trigger WHERE evtname = 'upgrade_write_mark') THEN
            CREATE EVENT TRIGGER upgrade_write_mark ON ddl_command_end
                WHEN TAG IN ('CREATE SCHEMA', 'CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'ALTER TABLE',
                             'ALTER SCHEMA')
                EXECUTE FUNCTION upgrade_write_mark.made();
        END IF;
    END IF;
    DELETE FROM upgrade_write_mark.schema_change;
    INSERT INTO upgrade_write_mark.schema_change (token_sha256) VALUES ('@TOKEN_SHA256@');
END
$token$)SQL";

// One line each: "written|table" for the mark's row, "unreadable|why" when
// the mark is gone, "unwatched|table" for each table without both triggers
// on, and "lo|digest".
constexpr const char *kRead = R"SQL(CREATE TEMPORARY TABLE upgrade_mark_reading (line text) ON COMMIT DROP;
DO $read$
DECLARE
    note regprocedure;
    written record;
    watched record;
    held boolean;
BEGIN
    IF to_regclass('upgrade_write_mark.first_write') IS NULL
       OR to_regprocedure('upgrade_write_mark.note()') IS NULL THEN
        INSERT INTO upgrade_mark_reading VALUES ('unreadable|write_mark_missing');
        RETURN;
    END IF;
    note := to_regprocedure('upgrade_write_mark.note()');
    -- every write in flight has read the mark by now: it waits for them, and
    -- later ones wait for this transaction
    EXECUTE 'LOCK TABLE upgrade_write_mark.first_write IN ACCESS EXCLUSIVE MODE';
    -- a table the schema change made was watched in its step: one without
    -- the triggers that holds a row was made and written by someone else
    )SQL" NOTE_UNWATCHED_TABLES_WRITTEN R"SQL(
    INSERT INTO upgrade_mark_reading
    SELECT 'unwatched|' || w.name FROM ()SQL" WATCHED_TABLES R"SQL() w
     WHERE NOT EXISTS (SELECT 1 FROM pg_trigger g WHERE g.tgrelid = w.oid AND g.tgfoid = note
                          AND g.tgenabled = 'A' AND g.tgtype & 29 = 29)
        OR NOT EXISTS (SELECT 1 FROM pg_trigger g WHERE g.tgrelid = w.oid AND g.tgfoid = note
                          AND g.tgenabled = 'A' AND g.tgtype & 32 = 32);
    FOR written IN EXECUTE 'SELECT relation FROM upgrade_write_mark.first_write' LOOP
        INSERT INTO upgrade_mark_reading VALUES ('written|' || written.relation);
    END LOOP;
    -- nothing written: from here every clinic write fails until the restore
    -- drops the mark (or a refused rollback opens it again). The closing is
    -- a table, found by name, so that a transaction whose snapshot is older
    -- than this one sees it too; the row is what a mark an earlier build
    -- armed reads.
    IF NOT FOUND THEN
        EXECUTE 'CREATE TABLE IF NOT EXISTS upgrade_write_mark.restoring ()';
        EXECUTE 'INSERT INTO upgrade_write_mark.closed DEFAULT VALUES ON CONFLICT DO NOTHING';
    END IF;
END
$read$;
SELECT line FROM upgrade_mark_reading UNION ALL )SQL" LARGE_OBJECTS ";";

constexpr const char *kDisarm = "DROP SCHEMA IF EXISTS upgrade_write_mark CASCADE";
constexpr const char *kReopen =
    "DO $reopen$ BEGIN IF to_regclass('upgrade_write_mark.closed') IS NOT NULL THEN "
    "EXECUTE 'DELETE FROM upgrade_write_mark.closed'; END IF; "
    "DROP TABLE IF EXISTS upgrade_write_mark.restoring; END $reopen$";

py::str large_objects_of(py::handle done) {
    for (py::handle line : output_lines(done)) {
        py::tuple parts = line.attr("partition")("|");
        if (sup::str_eq(parts[0], "lo")) return py::str(parts[2]);
    }
    refuse("write_mark_failed");
}

// The mark armed over the migrated database; what the journal keeps of it.
py::dict arm_write_mark(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object done = psql(plan, runner, pg_env, kArm, "write_mark_failed");
    return py::dict("write_mark"_a = "upgrade_write_mark", "large_objects"_a = large_objects_of(done));
}

// The mark as it stands: {"written": [tables], "unwatched": [tables],
// "unreadable": why or None, "large_objects": digest}. A database that
// cannot be asked raises.
py::dict read_write_mark(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object done = psql(plan, runner, pg_env, kRead, "write_mark_unreadable");
    py::list written, unwatched;
    py::object unreadable = py::none();
    for (py::handle line : output_lines(done)) {
        py::tuple parts = line.attr("partition")("|");
        if (sup::str_eq(parts[0], "written")) written.append(parts[2]);
        else if (sup::str_eq(parts[0], "unwatched")) unwatched.append(parts[2]);
        else if (sup::str_eq(parts[0], "unreadable")) unreadable = parts[2];
    }
    return py::dict("written"_a = written, "unwatched"_a = unwatched, "unreadable"_a = unreadable,
                    "large_objects"_a = large_objects_of(done));
}

// A fresh token for the schema change's sessions, its digest into the mark;
// the token is returned for their environment only (never a command line).
py::str schema_change_token(py::handle plan, py::handle runner, py::handle pg_env) {
    py::str token = st.secrets.attr("token_hex")(32);
    py::str sql = py::str(kSchemaChangeToken).attr("replace")("@TOKEN_SHA256@", sup::sha256_hex(token));
    G("_run_checked")(G("_psql_command")(plan, sql), "runner"_a = runner, "env_updates"_a = pg_env,
                      "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                      "error_code"_a = "write_mark_failed");
    return token;
}

// The file the started backend reads its seeding token from.
py::object seeding_token_path(py::handle plan) {
    return G("_resolved")(sup::getattr(plan, "programdata_root"))
        .attr("__truediv__")("runtime")
        .attr("__truediv__")("upgrade-seeding.token");
}

// The tables the schema change made watched, its exemption ended, and a
// fresh seeding token: its digest into the mark, the token
// itself into the backend's file only (never into a command line or a log).
void extend_write_mark(py::handle plan, py::handle runner, py::handle pg_env) {
    py::str token = st.secrets.attr("token_hex")(32);
    py::str sql = py::str(kExtend).attr("replace")("@TOKEN_SHA256@", sup::sha256_hex(token));
    G("_run_checked")(G("_psql_command")(plan, sql), "runner"_a = runner, "env_updates"_a = pg_env,
                      "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                      "error_code"_a = "write_mark_failed");
    try {
        sup::atomicwrite::write_file(sup::fileops::fspath(G("_seeding_token_path")(plan)), token.cast<std::string>(),
                                     {.mode = 0600});
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        refuse.from("seeding_token_unwritable", e);
    }
}

// The seeding token's file gone (a spent or dropped mark makes it worthless,
// and no later start should find it); a failure leaves it.
void discard_seeding_token(py::handle plan) {
    try {
        sup::fileops::unlink_quietly(sup::fileops::fspath(G("_seeding_token_path")(plan)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

void reopen_write_mark(py::handle plan, py::handle runner, py::handle pg_env) {
    psql(plan, runner, pg_env, kReopen, "write_mark_failed");
}

void disarm_write_mark(py::handle plan, py::handle runner, py::handle pg_env) {
    psql(plan, runner, pg_env, kDisarm, "write_mark_failed");
}

// Every grant of the right to connect to the database now, each as
// {"grantee": role or None for PUBLIC, "grantor": role, "grantable": bool}:
// a role given it with grant option may have given it on, and that grant is
// its own. (A journal written before grantors were kept holds plain names,
// None for PUBLIC, each granted by the owner.)
constexpr const char *kConnectGrantees =
    "SELECT coalesce(json_agg(json_build_object('grantee', r.rolname, 'grantor', g.rolname, "
    "'grantable', a.is_grantable) ORDER BY g.rolname, r.rolname), '[]') FROM pg_database d CROSS JOIN LATERAL "
    "aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a LEFT JOIN pg_roles r ON r.oid = a.grantee "
    "LEFT JOIN pg_roles g ON g.oid = a.grantor "
    "WHERE d.datname = current_database() AND a.privilege_type = 'CONNECT'";

// Every role but the upgrade's own loses the right to connect, and with it
// every grant given on from a grant option (each such chain starts at one of
// the owner's), and every other session on the database ends.
constexpr const char *kHold = R"SQL(DO $hold$
DECLARE
    held name;
BEGIN
    EXECUTE format('REVOKE CONNECT ON DATABASE %I FROM PUBLIC CASCADE', current_database());
    FOR held IN
        SELECT DISTINCT r.rolname FROM pg_database d CROSS JOIN LATERAL aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a
          JOIN pg_roles r ON r.oid = a.grantee
         WHERE d.datname = current_database() AND a.privilege_type = 'CONNECT' AND r.rolname <> current_user
    LOOP
        EXECUTE format('REVOKE CONNECT ON DATABASE %I FROM %I CASCADE', current_database(), held);
    END LOOP;
    PERFORM pg_terminate_backend(pid) FROM pg_stat_activity
     WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend';
END
$hold$)SQL";

// The recorded grants given back, each by its own grantor once that one
// holds the grant option again (the owner's first), none given twice: names
// and PUBLIC reach the server in one quoted JSON document, never as SQL. A
// grant whose grantee is gone is left; one whose grantor is gone comes from
// the owner.
constexpr const char *kRelease = R"SQL(DO $release$
DECLARE
    owner name := (SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database());
    recorded jsonb := %s::jsonb;
    held jsonb;
    to_role name;
    from_role name;
    with_option boolean;
    pass integer;
BEGIN
    FOR pass IN 0 .. jsonb_array_length(recorded) LOOP
        FOR held IN SELECT jsonb_array_elements(recorded) LOOP
            IF jsonb_typeof(held) = 'object' THEN
                to_role := held ->> 'grantee';
                from_role := held ->> 'grantor';
                with_option := coalesce((held ->> 'grantable')::boolean, false);
            ELSE
                to_role := held #>> '{}';
                from_role := owner;
                with_option := false;
            END IF;
            IF from_role IS NULL OR NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = from_role) THEN
                from_role := owner;
            END IF;
            CONTINUE WHEN to_role IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = to_role);
            CONTINUE WHEN EXISTS (
                SELECT 1 FROM pg_database d CROSS JOIN LATERAL aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a
                 WHERE d.datname = current_database() AND a.privilege_type = 'CONNECT'
                   AND a.grantee = coalesce((SELECT oid FROM pg_roles WHERE rolname = to_role), 0)
                   AND a.grantor = (SELECT oid FROM pg_roles WHERE rolname = from_role)
                   AND (a.is_grantable OR NOT with_option));
            CONTINUE WHEN from_role <> owner AND NOT EXISTS (
                SELECT 1 FROM pg_database d CROSS JOIN LATERAL aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a
                 WHERE d.datname = current_database() AND a.privilege_type = 'CONNECT' AND a.is_grantable
                   AND a.grantee = (SELECT oid FROM pg_roles WHERE rolname = from_role));
            IF from_role <> owner THEN
                EXECUTE format('SET LOCAL ROLE %%I', from_role);
            END IF;
            EXECUTE format('GRANT CONNECT ON DATABASE %%I TO %%s%%s', current_database(),
                           CASE WHEN to_role IS NULL THEN 'PUBLIC' ELSE quote_ident(to_role) END,
                           CASE WHEN with_option THEN ' WITH GRANT OPTION' ELSE '' END);
            RESET ROLE;
        END LOOP;
    END LOOP;
END
$release$)SQL";

py::object connect_grantees(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object done = psql(plan, runner, pg_env, kConnectGrantees, "client_hold_failed");
    py::object grantees = st.json.attr("loads")(sup::strip(sup::str_or_empty(sup::getattr_or_none(done, "stdout"))));
    if (!sup::is_list(grantees)) refuse("client_hold_failed");
    return grantees;
}

void hold_clients(py::handle plan, py::handle runner, py::handle pg_env) {
    psql(plan, runner, pg_env, kHold, "client_hold_failed");
}

void release_clients(py::handle plan, py::handle runner, py::handle pg_env, py::handle grantees) {
    if (!sup::is_list(grantees)) refuse("client_release_failed");
    py::str document = sup::to_str(st.json.attr("dumps")(grantees, "ensure_ascii"_a = true));
    py::str literal = py::str("'") + document.attr("replace")("'", "''") + py::str("'");
    G("_run_checked")(G("_psql_command")(plan, py::str(kRelease).attr("__mod__")(literal)), "runner"_a = runner,
                      "env_updates"_a = pg_env, "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                      "error_code"_a = "client_release_failed");
}

}  // namespace

void register_writemark(py::module_ &m) {
    sup::def(m, "_arm_write_mark(plan, *, runner, pg_env)", &arm_write_mark);
    sup::def(m, "_read_write_mark(plan, *, runner, pg_env)", &read_write_mark);
    sup::def(m, "_extend_write_mark(plan, *, runner, pg_env)", &extend_write_mark);
    sup::def(m, "_seeding_token_path(plan)", &seeding_token_path);
    sup::def(m, "_schema_change_token(plan, *, runner, pg_env)", &schema_change_token);
    sup::def(m, "_discard_seeding_token(plan)", &discard_seeding_token);
    sup::def(m, "_reopen_write_mark(plan, *, runner, pg_env)", &reopen_write_mark);
    sup::def(m, "_disarm_write_mark(plan, *, runner, pg_env)", &disarm_write_mark);
    sup::def(m, "_connect_grantees(plan, *, runner, pg_env)", &connect_grantees);
    sup::def(m, "_hold_clients(plan, *, runner, pg_env)", &hold_clients);
    sup::def(m, "_release_clients(plan, *, runner, pg_env, grantees)", &release_clients);
}

}  // namespace schemarewind
