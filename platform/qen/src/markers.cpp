// In-band markers of the agent's output: 0x01 and one letter.
#include <qen/qen.h>

extern "C" void QenMarkerScan(QEN_MARKSCAN_T* st, const char* in, int len, char* out, int* outLen,
                              char* marks, int* markCount) {
    int o = 0, m = 0;
    for (int i = 0; i < len && !st->ended; ++i) {
        const char c = in[i];
        if (st->pending) {
            // The letter after a 0x01, possibly at the start of a later block.
            st->pending = 0;
            if (c == QEN_MARK_PROMPT || c == QEN_MARK_INPUT || c == QEN_MARK_END) {
                marks[m++] = c;
                if (c == QEN_MARK_END)
                    st->ended = 1;
            }
            continue;
        }
        if (c == QEN_MARK_BYTE) {
            st->pending = 1;
            continue;
        }
        out[o++] = c;
    }
    *outLen = o;
    *markCount = m;
}
