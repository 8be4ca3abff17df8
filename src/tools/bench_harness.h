#pragma once

#include <QStringList>

#include <optional>

// The "--bench <config.json> [--output <result.json>]" batch mode of the
// executable. When the command line asks for it, the run is started on the
// main thread and ends the process when it is over.
namespace BenchHarness {

// The configuration path when the arguments hold "--bench" followed by a path.
std::optional<QString> requestedConfiguration(const QStringList& arguments);

// Returns at once without "--bench"; otherwise prints the banner and queues the run.
void runIfRequested();

}  // namespace BenchHarness
