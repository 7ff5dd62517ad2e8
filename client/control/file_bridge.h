// The file bridge's entries that the event and host-message handlers call.
// Exports, the import prompt and picture downloads come with the file
// bridge; until then they are logged no-ops. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Start or stop the host's encoder (types 33 and 32, 504 bytes).
void SendStartEncodeMsg();
void SendStopEncodeMsg();

// Host message 37: logs the three values.
void ClientResourceInfoProcess(int type, int content, const char* user);

// Host message 20 (the whole message and its received length).
void ClientProcessExportFileMsg(const uint8_t* message, size_t length);

// Runs on its own thread with its own copy of the prompt (GB 18030).
void showImportPrompt(std::string prompt, void* window);
