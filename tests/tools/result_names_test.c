/* Compiled as C99 with -pedantic-errors: the installed codes header is plain
   C. Hands its two functions to the C++ test. */
#include "QLX_API_ZEPA64_codes.h"

const char *qlx_c_result_name(int32_t rc)
{
    return QLX_ResultName(rc);
}

const char *qlx_c_result_text(int32_t rc)
{
    return QLX_ResultText(rc);
}
