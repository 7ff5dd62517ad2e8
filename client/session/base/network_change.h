// Network-change registry: the control client, the control stream and the
// media stream each register one callback; the reachability monitor tells
// all of them at once that the network changed.
#pragma once

enum NetworkChangeType {
    NETWORK_CHANGE_CONTROL_CLIENT = 1,
    NETWORK_CHANGE_CONTROL_STREAM = 2,
    NETWORK_CHANGE_MEDIA_STREAM = 3,
};

// Stages a stream reports after a change: its old link is closed and a new
// one is being made, then the new one stands.
enum NetworkChangeStage {
    NETWORK_CHANGE_STAGE_CLOSED = 1,
    NETWORK_CHANGE_STAGE_RECONNECTED = 2,
};
// The result reported with a stage.
enum NetworkChangeResult {
    NETWORK_CHANGE_RESULT_OK = 1,
};

typedef void (*NetworkChangeCallback)();

void RegisterNetworkChangeCallback(int type, NetworkChangeCallback callback);
void NetworkChangeNotifyToRegister();
void NetworkChangeProcessCallback(int type, int stage, int result);
void UnregisterNetworkChangeCallback();
