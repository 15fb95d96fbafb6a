// Everything of libbrenic: conditions and locks, worker pools and jobs,
// time-limited system calls.
#pragma once

#include "brenic/pool.h"
#include "brenic/sync.h"
#include "brenic/syscall.h"
