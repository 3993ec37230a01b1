#include "entry.hpp"

int main(int argc, char** argv) { return pellmora_agent::main(argc, argv); }
