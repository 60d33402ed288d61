#pragma once
// The "pelluquark" stream protocol: libmpv reads a cloud film through the piece
// cache of its download job while the job downloads, seeks included. Every URL
// of the scheme on that handle reads the same job's file; host and path are not
// looked at.
#include <memory>

struct mpv_handle;
class QJob;

// Registers the protocol on `handle` for `job`. The registration takes no hold
// on the job (the player keeps it for the handle's life); each open stream holds
// it until libmpv closes that stream. False when libmpv refuses.
bool registerQuark(mpv_handle *handle, const std::shared_ptr<QJob> &job);
