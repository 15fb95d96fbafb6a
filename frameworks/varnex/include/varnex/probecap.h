/* The RMON2 probeCapabilities value, kept once per process: a 32-bit mask
 * and its 4-octet BITS encoding (bit 0 is the most significant bit of the
 * first octet). */
#ifndef VARNEX_PROBECAP_H
#define VARNEX_PROBECAP_H

#include <kx/kx.h>

#ifdef __cplusplus
extern "C" {
#endif

void RmonInitProbCap(void);
void RmonAddProbeCap(int bits);
void RmonRemoveProbeCap(int bits);
/* copies the value into out (when given) and writes the mask (when given) */
void RmonGetProbeCap(KX_OCTETSTRING_T* out, int* mask);
void RmonDestroyProbeCap(void);

#ifdef __cplusplus
}
#endif

#endif
