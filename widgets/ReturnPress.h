#pragma once
// Return (or the keypad's Enter) on a focused button presses it, as Space does,
// on every screen: desktop users expect it, and a keyboard-only user would
// otherwise reach a button they cannot press with the key they try first. In a
// dialog, the focused button wins over the default one.

// Installs the rule once for the whole application; every screen with buttons
// calls it, so a screen made alone (in a test) has it too.
void returnPressesButtons();
