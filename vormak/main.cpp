// Entry point of the bit plane separation program.
int main() { return 0; }
