// Test fixture: the stand-in node program answers this script's commands itself.
