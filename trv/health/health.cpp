// Target and gateway health: the rules that decide whether an item is up.
