// Touches a guarded member without its mutex: clang with -Wthread-safety as an
// error must refuse to compile this (checked when cmake/PellmoraBuild.cmake
// configures a clang build), or the lock promises of the tree go unchecked.
#include <pellmora/thread_safety.hpp>

class Counter {
 public:
  void bump() { ++count_; }

 private:
  pellmora::Mutex mu_;
  int count_ PELLMORA_GUARDED_BY(mu_) = 0;
};

int main() {
  Counter counter;
  counter.bump();
}
