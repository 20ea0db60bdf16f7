/* A host written in plain C: the version query and a CBF round trip. It is
 * built and run by the test suite, which keeps the public header usable
 * from C. */
#include <libTavrix.h>
#include <stdio.h>

int main(void) {
    uint16_t v[4];
    KV_GetVersion(v); /* least significant first */
    printf("libTavrix %u.%u.%u.%u\n", v[3], v[2], v[1], v[0]);

    uint32_t frame[4] = {0, 127, (uint32_t)-1, 200}, back[4];
    uint8_t packed[4 * 7]; /* 7 bytes per 32-bit pixel always suffice */
    unsigned n = KV_CompressCBF(frame, sizeof frame, packed, sizeof packed, 4);
    unsigned m = KV_DecompressCBF(packed, (int)n, back, sizeof back, 4);
    printf("%u pixel bytes -> %u CBF bytes -> %u bytes\n", (unsigned)sizeof frame, n, m);
    for (int i = 0; i < 4; ++i)
        if (back[i] != frame[i]) return 1;
    return m == sizeof frame ? 0 : 1;
}
