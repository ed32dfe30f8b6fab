#pragma once

// The least a reader of systemd's unit properties can do with sd-bus, as the
// baselines for the systemd collector: connect, read the version and
// virtualization, list the units, keep the same units, and read the same
// properties, either with `window` calls in flight or one call at a time.
// Values are read and dropped; no samples are made. With `resources`, also
// what the collector reads with systemd_unit_resources on: each unit's
// control-group accounting and each timer's next elapse.

#include <cstddef>

// Number of property values read, or -1 when the connection or listing
// failed.
long PipelinedUnitReads(const char* address, std::size_t window,
                        bool resources = false);
long OneAtATimeUnitReads(const char* address, bool resources = false);

// Number of units the manager lists (every kind, the ones not read too), or
// -1 when the connection or listing failed: the size of the host.
long ListedUnits(const char* address);
