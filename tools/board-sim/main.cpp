// A simulated board, or many boards from one process. Placeholder.
int main() {
  return 0;
}
