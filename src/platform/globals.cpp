/*
 * Gives the header's extern variables their single definition and starting values.
 */
#include "platform/globals.h"

namespace rg {

int16_t ResultState = 0;
bool SilentMode = false;

}  // namespace rg
