"""The imaging's patients folder as a clinic's disks leave it: a link onto
a share on another disk (/dev/shm, a file system of its own on most
machines), made with what the folder held moved onto the share.

    if another_disk_than(imaging):
        share = new_share()                      # removed by its maker
        link_imaging_patients(imaging, share)    # imaging/patients -> share/patients
    with imaging_patients_linked_to(imaging, share): ...   # the link taken away afterwards
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

SHM = Path("/dev/shm")


def another_disk_than(path: Path) -> bool:
    """Whether /dev/shm is a file system other than the one holding `path`."""
    try:
        return SHM.is_dir() and os.stat(SHM).st_dev != os.stat(path).st_dev
    except OSError:
        return False


def new_share() -> Path:
    """An empty folder on /dev/shm."""
    return Path(tempfile.mkdtemp(prefix="imaging-share-", dir=SHM))


def link_imaging_patients(imaging: Path, share: Path) -> None:
    """The imaging's patients folder moved to the share's (an empty one where
    it had none), a link to it left in its place."""
    patients = imaging / "patients"
    imaging.mkdir(parents=True, exist_ok=True)
    if patients.is_symlink():
        patients.unlink()
    if patients.is_dir():
        shutil.move(str(patients), str(share / "patients"))
    else:
        (share / "patients").mkdir(parents=True)
    patients.symlink_to(share / "patients", target_is_directory=True)


@contextlib.contextmanager
def imaging_patients_linked_to(imaging: Path, share: Path):
    """The imaging's patients folder a link to the share's; the link taken away afterwards."""
    link_imaging_patients(imaging, share)
    try:
        yield
    finally:
        (imaging / "patients").unlink()
