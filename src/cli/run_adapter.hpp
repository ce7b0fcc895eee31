// A flow's connection to the adapter, made from the run. Apart from commands.hpp, which ports.cpp
// includes after Asio: windows.h defines STATUS_TIMEOUT as a macro, and the Thread link's status
// names (open_thread/status.hpp) must not come after it.
#pragma once

#include "cli/commands.hpp"
#include "open_thread/hdlc.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {

// A framer of its own with the run's wait rule and stop source, and the connection over it, which
// reports to the run's reporter.
class RunAdapter {
 public:
  explicit RunAdapter(const Run& run) : _framer(run.waitRule(), run.stop), _ot(&_framer, &run.reporter, run.stop) {}
  OpenThreadClass& ot() { return _ot; }

 private:
  HdlcLiteProtocolInterface _framer;
  OpenThreadClass _ot;
};

}  // namespace kvo
