// Linked with one room's every unit and the rooms below it (src/CMakeLists.txt); never run.
int main() { return 0; }
