"""Helpers shared by the tests, imported as ``support.<module>`` (the tests
folder is on sys.path, see pytest's ``pythonpath`` in pyproject.toml):

  paths           where the staged build, the probe and the reference source are
  texts           the texts that the module's results pin: its failure's
                  message, the names of its scopes, its warnings
  constant_table  the constant table's entry lengths and their total, read
                  from the table by the build's generator
  reference       the reference source run as a plain module
  children        fresh interpreters: running snippets, their preludes
  leaks           the leak check of a path (check_leaks) and its measures
  raising         the exception that a call raises, as a value
  leak_plugin     the --leaks option (a pytest plugin)

Child processes import them too (after putting the tests folder on their
sys.path), check_leaks most of all.
"""
