// Common utilities, one header each: the log and the failure report, the console, files read within a limit, byte helpers,
// checksums, the user's interrupt, the locked queue of the remote port's worker, the marks along a remote exchange and the reporter
// of what a command shows.
#pragma once

#include "common/kvo_aux/buffers.hpp"
#include "common/kvo_aux/bytes.hpp"
#include "common/kvo_aux/checksum.hpp"
#include "common/kvo_aux/console.hpp"
#include "common/kvo_aux/files.hpp"
#include "common/kvo_aux/hop_marks.hpp"
#include "common/kvo_aux/interrupt.hpp"
#include "common/kvo_aux/log.hpp"
#include "common/kvo_aux/reporter.hpp"
