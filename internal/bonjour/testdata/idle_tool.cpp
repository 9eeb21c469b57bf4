// Stands in for the registration tool in tests that need a real process whose command line
// starts with the tool's path: it ignores its arguments and waits for a signal.
#include <unistd.h>

int main() {
  while (true)
    pause();
}
