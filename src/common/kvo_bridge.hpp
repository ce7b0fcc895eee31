// The serial bridge as both of its sides know it, one header each: the protocol's messages, texts
// about a bridge for the log, the speeds a line takes, where an access secret may go, TLS
// fingerprints and the known-bridges file. The client's connection and its worker (connect.hpp,
// ws_stream.hpp, client.hpp, worker.hpp) bring Boost.Beast and are included on their own.
#pragma once

#include "common/kvo_bridge/access.hpp"
#include "common/kvo_bridge/known_bridges.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_bridge/tls.hpp"
