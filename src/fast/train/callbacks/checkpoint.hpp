// The checkpoint-and-upload callback: saves the model, the metrics tables and
// "meta.json" into a checkpoint folder and uploads the folder as a new adapter
// revision. Two modules define the class: the upload module's full form with
// trainer hooks and log lines, and the statistic module's reduced form, saved
// only on request, whose revisions depend on the recipe alone.
#pragma once

#include "zf/runtime/module.hpp"

#include <string>
#include <vector>

namespace zf::checkpoint {

enum class Variant {
    Full,    // trainer hooks, evaluation timer, model and recipe dependencies, log lines
    Reduced, // no hooks, recipe dependency only, silent
};

// Imports what the save and the upload use into the module's namespace and
// defines `CheckpointAndUploadCallback` there (on the `TrainerCallback` base
// found in the namespace).
py::object define_class(Module &m, Variant variant);

// `text` (a str) as UTF-8 can hold it: a character it cannot (a lone
// surrogate, as a file name that is not UTF-8 decodes to) escaped as the
// "backslashreplace" error handler does; any other text unchanged.
py::object utf8_text(py::handle text);

// The text of one value in a metrics table, and in the evaluation panel: its
// str(), or its repr() where str() fails, or "<unprintable T object>" where
// both fail, as UTF-8 can hold it (utf8_text). Never fails with an ordinary
// error, so that one odd value can stop neither a table nor a display.
py::object cell_text(py::handle v);

// One file of an upload: its local path as found and its path below the
// checkpoint folder, both as the file system's bytes ("/" between names).
struct UploadFile {
    std::string local;
    std::string relative;
};

// An error met while listing the checkpoint folder (the errno value and the
// path it concerns): an upload stops on it, since a revision that misses
// files must never be set ready.
struct WalkError {
    int err;
    std::string path;
};

// Every regular file below `root`, walked literally in the order the file
// system lists each folder, depth first. Names beginning with "." below the
// root are neither listed nor entered; a link whose target lies outside the
// root is not followed, nor a link to a folder already on the way down to it
// (a loop); any other link to a folder inside is followed, so the same files
// appear under every name. Each folder is read whole and closed before its
// subfolders are entered. Throws WalkError when the root or any folder or
// entry below it cannot be read (dangling links are passed over).
std::vector<UploadFile> list_upload_files(const std::string &root);

// `relative` with each "/"-separated name percent-encoded (only letters,
// digits and "-._~" stay as they are).
std::string encode_path(const std::string &relative);

} // namespace zf::checkpoint
