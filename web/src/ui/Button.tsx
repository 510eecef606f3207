import type { ButtonHTMLAttributes, Ref } from "react";

export type ButtonVariant = "primary" | "secondary" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  ref?: Ref<HTMLButtonElement>;
}

/** The shared button: class "button button-<variant>", type "button" unless given. */
export function Button({ variant = "secondary", type = "button", className, ...rest }: ButtonProps) {
  const classes = `button button-${variant}${className ? ` ${className}` : ""}`;
  return <button type={type} className={classes} {...rest} />;
}
