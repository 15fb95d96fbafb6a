// Included once by a fuzz target that links the core: the modules' log
// lines at start-up level only, so libFuzzer's report is not buried under
// the parsers' messages.
#ifndef KX_FUZZ_QUIET_H
#define KX_FUZZ_QUIET_H

#include <agent/log_sink.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    corvel::LogSetLevel(1);
    return 0;
}

#endif
