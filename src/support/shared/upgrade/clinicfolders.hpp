// The Windows upgrade (swapwright's replacement, schemarewind's rollback)
// shares this engine.
//
// The top-level folders of an installed program tree that hold the clinic's
// own files (images, uploads, backups, logs, data, downloaded updates). No
// upgrade replaces anything in them, and a rollback keeps them as it finds
// them; only the program's own files are put back.
#pragma once

namespace upgrade::clinicfolders {

// Case-folded names, compared with the case-folded first component of a path.
inline constexpr const char *kNames[] = {"backups", "data", "imaging", "imaging_inbox",
                                         "logs",    "storage", "uploads", "updates"};

}  // namespace upgrade::clinicfolders
