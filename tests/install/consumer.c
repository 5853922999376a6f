/* An application built against the installed library. */
#include <QLX_API_ZEPA64.h>
#include <stdio.h>

int main(void)
{
    uint32_t v = 0;
    const char *text = QLX_ZEPA_GetAPIVersion(&v);
    /* Not initialised yet: every other call says so. */
    if (QLX_ZEPA_DeInitialize() != QLX_ERR_NOT_INITIALIZED) return 1;
    printf("%s", text);
    return v == 0x60400u ? 0 : 1;
}
