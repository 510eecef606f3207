// A program file that carries a version of its own (given by the build) and does nothing else.
int main() { return 0; }
