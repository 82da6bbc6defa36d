#pragma once

#include <pthread.h>

#include <string>

namespace norvane {

/// Names the calling thread as `top`, `ps -L` and profilers show it; longer names are cut to
/// the 15 characters the kernel keeps.
inline void NameThisThread(std::string name) {
  if (name.size() > 15) name.resize(15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace norvane
