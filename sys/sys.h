// SPDX-License-Identifier: MIT
#pragma once

// sys: the few POSIX pieces that vt480 and the transports below it share, each written once:
// descriptors that close with their owner, the self-pipe that wakes a thread from poll(), the
// listening addresses of --listen and --modbus-listen, the group a peer's address counts in, the
// reading of small files of settings and secrets, and the tab that YAML's parser will not name.
#include "filetext.h"
#include "listenaddress.h"
#include "peergroup.h"
#include "selfpipe.h"
#include "smallfile.h"
#include "uniquefd.h"
