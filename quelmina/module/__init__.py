"""Network modules: layers and losses."""
