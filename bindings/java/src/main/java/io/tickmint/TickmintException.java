package io.tickmint;

/**
 * A call that the library could not complete, or that the binding may not make: no copy of the
 * library could be loaded, the library failed (it writes the reason to standard error), or the
 * system clock reads earlier than the base time, which the library would refuse for good.
 */
public class TickmintException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  public TickmintException(String message) {
    super(message);
  }
}
