// Gives this otherwise empty translation unit one externally linked symbol, a function returning
// constant 0.
int zov_pch_anchor() { return 0; }
