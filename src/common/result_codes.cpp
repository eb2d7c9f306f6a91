// Result-code texts. The full tables come with the error-text module; until then every code
// reads as not defined.
#include "common/result_codes.h"

const char* QkErrorGetText(int /*code*/) { return "<Error text not defined>"; }
