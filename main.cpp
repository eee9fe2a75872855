#include "client/output.hpp"

int main() { return 0; }
