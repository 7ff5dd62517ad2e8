// Network-change registry: the control client, the control stream and the
// media stream each register one callback; the reachability monitor tells
// all of them at once that the network changed.
#pragma once

enum NetworkChangeType {
    NETWORK_CHANGE_CONTROL_CLIENT = 1,
    NETWORK_CHANGE_CONTROL_STREAM = 2,
    NETWORK_CHANGE_MEDIA_STREAM = 3,
};

typedef void (*NetworkChangeCallback)();

void RegisterNetworkChangeCallback(int type, NetworkChangeCallback callback);
void NetworkChangeNotifyToRegister();
void NetworkChangeProcessCallback(int type, int stage, int result);
void UnregisterNetworkChangeCallback();
