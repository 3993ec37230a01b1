#include <pellmora_settings/app.hpp>

int main() { return pellmora_settings::main(); }
