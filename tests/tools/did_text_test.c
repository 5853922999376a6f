/* The tools' DID form as C sees it: qlx_tool.h is compiled here exactly as
   the programs compile it. */
#define _POSIX_C_SOURCE 200809L
#include "qlx_tool.h"

int qlx_c_tool_did_text(const char *did, size_t maxChars, char out[TOOL_DID_TEXT_MAX])
{
    return tool_did_text(did, maxChars, out);
}
