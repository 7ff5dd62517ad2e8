// Linux: the voice kit is not available here. The driver leaves every
// entry unset, so there is no context and no authentication data (the
// stubs of voice_kit.cpp), and the voice driver takes its "kit
// unavailable" road.
#include "voicekit/voice_kit.h"

void VoiceKitSystemDriverInit(VoiceKitDriver*) {}
