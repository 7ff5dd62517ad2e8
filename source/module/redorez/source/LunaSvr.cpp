/*
 * Makes the host interface: create returns a new, unstarted LunaServer that the caller owns.
 */
#include "source/LunaSvr.h"

namespace LunaLight {

LunaSvr* LunaSvr::create() { return new LunaServer(); }

}  // namespace LunaLight
