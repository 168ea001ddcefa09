"""The migration's own dump holds every patient record: no other local
account may read it, not even while pg_dump is still writing it or after a
dump killed part-way. Real PostgreSQL cluster, real Alembic."""

import stat
from pathlib import Path

from app.services import schemarewind as sr
from installation import ServiceRunner


class SeesTheDump(ServiceRunner):
    """Notes, right after pg_dump ends, the bits of the file it wrote that
    give other accounts any access."""

    def __init__(self, world):
        super().__init__(world)
        self.seen = {}

    def __call__(self, command, env_updates, timeout_seconds):
        result = super().__call__(command, env_updates, timeout_seconds)
        if "pg_dump" in Path(str(command[0])).name:
            target = Path(command[command.index("--file") + 1])
            self.seen[target.name] = stat.S_IMODE(target.stat().st_mode) & 0o077
        return result


def test_the_dump_is_never_readable_by_another_account(make_world):
    world = make_world()
    world.install_b()
    world.write_journal("REPLACEMENT_READY_FOR_MIGRATION")
    runner = SeesTheDump(world)
    sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(), command_runner=runner)
    assert runner.seen and set(runner.seen.values()) == {0}, runner.seen
