#pragma once
// The class server's listener for every shell: fills ClassService::open and ::close
// with a listener open to the school network, which hands each request to
// answer_class_request.
namespace ml {

struct AppState;

// The address the class server binds: MIROLANTA_CLASS_ADDRESS when set (the tests bind
// 127.0.0.1), every interface otherwise.
inline constexpr const char* kClassAddressEnv = "MIROLANTA_CLASS_ADDRESS";

void install_class_listener(AppState& app);

}  // namespace ml
