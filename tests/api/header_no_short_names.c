/* Compiled as C99 with QLX_NO_SHORT_NAMES: the header then leaves DH and CH
   to the application, which may use them for names of its own. */
#define QLX_NO_SHORT_NAMES
#include "QLX_API_ZEPA64.h"

enum { DH = 3, CH = 4 };

/* The application's own DH and CH beside the library's sizes. */
int qlx_c_own_short_names(int which)
{
    switch (which) {
    case 0: return DH;
    case 1: return CH;
    case 2: return QLX_DH;
    case 3: return QLX_CH;
    default: return -1;
    }
}
